import { afterEach, describe, expect, it } from 'vitest';
import { BRIDGE_MISSING, invoke, listen, type NativeBridge } from './bridge';

type Call = { cmd: string; args: unknown };

function installFake(answer: (cmd: string, args: unknown) => Promise<unknown>) {
  const calls: Call[] = [];
  const handlers = new Map<string, (p: unknown) => void>();
  const fake: NativeBridge = {
    invoke: (cmd, args) => {
      calls.push({ cmd, args });
      return answer(cmd, args);
    },
    listen: async (event, handler) => {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    },
  };
  (globalThis as { window?: unknown }).window = { __ZORV__: fake };
  return { calls, handlers };
}

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe('invoke', () => {
  it.each([
    ['no arguments', undefined, {}],
    ['undefined members dropped, null kept', { a: undefined, b: null, c: 0 }, { b: null, c: 0 }],
    ['nested values untouched', { args: { x: [1, 2] } }, { args: { x: [1, 2] } }],
  ])('sends %s', async (_name, args, sent) => {
    const { calls } = installFake(async () => 'linux');
    await expect(invoke('cmd_platform', args as Record<string, unknown> | undefined)).resolves.toBe('linux');
    expect(calls).toEqual([{ cmd: 'cmd_platform', args: sent }]);
  });

  it.each([
    ['a string', 'Command cmd_nope not found'],
    ['an object', { code: null, device_limit: null, message: 'bad', status: 401 }],
  ])('rejects with the failure value as given: %s', async (_name, failure) => {
    installFake(() => Promise.reject(failure));
    await expect(invoke('cmd_nope')).rejects.toEqual(failure);
  });

  it('rejects with a clear error when the bridge is absent', async () => {
    await expect(invoke('cmd_platform')).rejects.toBe(BRIDGE_MISSING);
    (globalThis as { window?: unknown }).window = {};
    await expect(invoke('cmd_platform')).rejects.toBe(BRIDGE_MISSING);
  });

  it('turns a bridge that throws synchronously into a rejection', async () => {
    installFake(() => {
      throw new Error('boom');
    });
    await expect(invoke('x')).rejects.toThrow('boom');
  });
});

describe('listen', () => {
  it('registers the handler and returns the unlisten function', async () => {
    const { handlers } = installFake(async () => null);
    const got: unknown[] = [];
    const un = await listen('close-requested', (p) => got.push(p));
    handlers.get('close-requested')!(null);
    expect(got).toEqual([null]);
    un();
    expect(handlers.has('close-requested')).toBe(false);
  });

  it('rejects when the bridge is absent', async () => {
    await expect(listen('close-requested', () => {})).rejects.toBe(BRIDGE_MISSING);
  });
});
