// Readers for a failed command: a plain string, a CmdError object
// {code, device_limit, message, status}, or an error raised by the page.

export const LOGIN_SERVER_UNREACHABLE = '无法连接登录服务器';
export const CODE_EMAIL_NOT_VERIFIED = 'email_not_verified';
export const CODE_DEVICE_EVICTED = 'device_evicted';

function member(e: unknown, key: string): unknown {
  return typeof e === 'object' && e !== null ? (e as Record<string, unknown>)[key] : undefined;
}

export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  const m = member(e, 'message');
  if (typeof m === 'string') return m;
  if (e === null || e === undefined) return '';
  // An object with no message of its own says nothing a user can read
  // ("[object Object]"); an Error without a message is handled above.
  if (typeof e === 'object' && !(e instanceof Error)) return '';
  return String(e);
}

export function errorCode(e: unknown): string | undefined {
  const c = member(e, 'code');
  return typeof c === 'string' && c !== '' ? c : undefined;
}

export function errorStatus(e: unknown): number | undefined {
  const s = member(e, 'status');
  return typeof s === 'number' ? s : undefined;
}

export function isLoginServerUnreachable(e: unknown): boolean {
  return errorText(e).includes(LOGIN_SERVER_UNREACHABLE);
}

export function evictedDeviceLimit(e: unknown): number | undefined {
  if (errorStatus(e) !== 401 || errorCode(e)?.toLowerCase() !== CODE_DEVICE_EVICTED) return undefined;
  const l = member(e, 'device_limit');
  return typeof l === 'number' && l > 0 ? l : 0;
}

export function isAuthRejection(e: unknown): boolean {
  const s = errorStatus(e);
  return (s === 401 || s === 403) && errorCode(e) !== undefined;
}

// A failure raised by the page itself, e.g. a guard refusing to call.
export class PageError extends Error {}
