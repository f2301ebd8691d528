import { callProblems, declaredCommand, readContract } from '../../scripts/contract.mjs';
import type { CommandArgs, NativeBridge } from '../bridge';

const contract = readContract();

// Calls of declared commands whose arguments stray from contract.json; the
// setup file fails the test that made one (a failure value alone could be
// swallowed by the page code under test).
export const contractViolations: string[] = [];

export type Call = { cmd: string; args: CommandArgs };
export type Handler = (args: CommandArgs, call: number) => unknown | Promise<unknown>;

// A stand-in for the shell's window.__ZORV__: commands answer from a table of
// handlers (a thrown value becomes the failure), events can be emitted. Each
// call of a declared command is judged by the contract as the native side
// would read it.
export function installBridge(handlers: Record<string, Handler> = {}) {
  const calls: Call[] = [];
  const counts = new Map<string, number>();
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const bridge: NativeBridge = {
    async invoke(cmd, args = {}) {
      calls.push({ cmd, args });
      if (declaredCommand(contract, cmd)) contractViolations.push(...callProblems(contract, cmd, args));
      const n = (counts.get(cmd) ?? 0) + 1;
      counts.set(cmd, n);
      const h = handlers[cmd];
      if (!h) throw `Command ${cmd} not found`;
      return await h(args, n);
    },
    async listen(event, handler) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => {
        set!.delete(handler);
      };
    },
  };
  (globalThis as { window?: unknown }).window ??= globalThis;
  (window as unknown as { __ZORV__?: NativeBridge }).__ZORV__ = bridge;
  return {
    calls,
    handlers,
    named: (cmd: string) => calls.filter((c) => c.cmd === cmd),
    emit(event: string, payload: unknown) {
      for (const h of [...(listeners.get(event) ?? [])]) h(payload);
    },
    listenerCount: (event: string) => listeners.get(event)?.size ?? 0,
  };
}

export const flush = () => new Promise<void>((r) => setTimeout(r, 0));
