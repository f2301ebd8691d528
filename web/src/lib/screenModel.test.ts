import { describe, expect, it } from 'vitest';
import { screenModel } from './screenModel';

function deferred() {
  let resolve!: () => void;
  const promise = new Promise<void>((r) => (resolve = r));
  return { promise, resolve };
}

describe('screen model', () => {
  it('a setter taken under one showing does nothing after it ends; the next showing starts afresh', () => {
    const m = screenModel(() => ({ n: 0 }));
    m.open();
    const early = m.setterFor(m.scope());
    early({ n: 1 });
    expect(m.get()).toEqual({ n: 1 });
    m.close();
    expect(m.get()).toEqual({ n: 0 });
    early({ n: 2 });
    m.open();
    early({ n: 3 });
    expect(m.get()).toEqual({ n: 0 });
    m.set({ n: 4 });
    expect(m.get()).toEqual({ n: 4 });
  });

  it('tells its views of every change, and of a new showing', () => {
    const m = screenModel(() => ({ n: 0 }));
    let told = 0;
    const off = m.subscribe(() => told++);
    m.open();
    m.set({ n: 1 });
    m.close();
    off();
    m.set({ n: 2 });
    expect(told).toBe(3);
  });

  it('runs one piece of work of a kind at a time; other kinds and later presses go', async () => {
    const m = screenModel(() => ({}));
    m.open();
    const gate = deferred();
    const ran: string[] = [];
    const first = m.oneAtATime('send', async () => {
      ran.push('send 1');
      await gate.promise;
    });
    expect(await m.oneAtATime('send', async () => void ran.push('send 2'))).toBe(false);
    expect(await m.oneAtATime('join', async () => void ran.push('join'))).toBe(true);
    gate.resolve();
    expect(await first).toBe(true);
    expect(await m.oneAtATime('send', async () => void ran.push('send 3'))).toBe(true);
    expect(ran).toEqual(['send 1', 'join', 'send 3']);
  });

  it('a new showing is not held back by work of the last one, which may still end', async () => {
    const m = screenModel(() => ({}));
    m.open();
    const gate = deferred();
    const old = m.oneAtATime('send', () => gate.promise);
    m.close();
    m.open();
    const gate2 = deferred();
    const now = m.oneAtATime('send', () => gate2.promise);
    gate.resolve();
    await old;
    // the old work ending does not free the kind the new showing holds
    expect(await m.oneAtATime('send', async () => {})).toBe(false);
    gate2.resolve();
    expect(await now).toBe(true);
  });

  it('a failing piece of work frees its kind', async () => {
    const m = screenModel(() => ({}));
    m.open();
    await expect(m.oneAtATime('send', async () => Promise.reject(new Error('x')))).rejects.toThrow('x');
    expect(await m.oneAtATime('send', async () => {})).toBe(true);
  });
});
