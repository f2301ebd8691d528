import { secretGet } from '../native/native';
import { isPlainObject, readItem, writeItem } from '../lib/storage';
import { AUTH_STORAGE_KEY, REFRESH_SECRET_NAME, saveRefreshSecret, useSession } from './store';

let loading: Promise<void> | null = null;

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

// Older builds kept the refresh token (and a password) in the stored record.
// Both members are removed at once; the token is kept as a fall-back.
function takeLegacyToken(): string | null {
  const raw = readItem(AUTH_STORAGE_KEY);
  if (raw === null) return null;
  let doc: unknown;
  try {
    doc = JSON.parse(raw);
  } catch {
    return null;
  }
  if (!isPlainObject(doc) || !isPlainObject(doc.state)) return null;
  const state = doc.state;
  const legacy = typeof state.refreshToken === 'string' && state.refreshToken !== '' ? state.refreshToken : null;
  if ('savedPassword' in state || 'refreshToken' in state) {
    delete state.savedPassword;
    delete state.refreshToken;
    writeItem(AUTH_STORAGE_KEY, JSON.stringify(doc));
  }
  return legacy;
}

async function readSecret(): Promise<unknown> {
  for (let attempt = 1; attempt <= 3; attempt++) {
    try {
      return await secretGet(REFRESH_SECRET_NAME);
    } catch (e) {
      console.warn('[secrets] 读 refresh token 失败:', e);
      if (attempt < 3) await sleep(200);
    }
  }
  return null;
}

async function load(legacy: string | null): Promise<void> {
  const before = useSession.getState();
  const secret = await readSecret();
  const fromSecret = typeof secret === 'string' && secret !== '' ? secret : null;
  const token = fromSecret ?? legacy;
  if (!token) return;
  // A sign-in or sign-out while the secret store was being read owns the
  // session now; the stored token belongs to the one before it.
  const now = useSession.getState();
  if (now.accessToken !== before.accessToken || now.refreshToken !== before.refreshToken) return;
  useSession.setState({ refreshToken: token });
  if (!fromSecret) saveRefreshSecret(token);
}

// Started once at page start; the record clean-up runs synchronously here.
export function startRefreshTokenLoad(): Promise<void> {
  if (!loading) {
    const legacy = takeLegacyToken();
    loading = load(legacy);
  }
  return loading;
}

// What renewSession waits for before it reads the refresh token.
export function refreshTokenLoaded(): Promise<void> {
  return loading ?? Promise.resolve();
}
