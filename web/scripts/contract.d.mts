// Types of scripts/contract.mjs for the page's unit tests.
export type TypeNode =
  { kind: 'union' | 'array' | 'tuple' | 'map'; of: TypeNode | TypeNode[] } | { kind: 'prim' | 'ref'; name: string };
export type CommandDecl = { args: Record<string, string>; answer: string; error: 'text' | 'CmdError' };
export type Contract = {
  types: Record<string, Record<string, string>>;
  commands: Record<string, CommandDecl>;
  plugins: Record<string, CommandDecl>;
  to_come: string[];
};
export const CONTRACT_PATH: string;
export const GENERATED_PATH: string;
export const PRIMITIVES: string[];
export function readContract(): Contract;
export function parseType(text: string): TypeNode;
export function members(record: Record<string, string>): { key: string; optional: boolean; type: TypeNode }[];
export function renderContractTypes(contract: Contract): string;
export function typeProblems(contract: Contract, node: TypeNode, value: unknown, where: string): string[];
export function recordProblems(
  contract: Contract,
  record: Record<string, string>,
  value: unknown,
  where: string,
): string[];
export function declaredCommand(contract: Contract, name: string): CommandDecl | undefined;
export function callProblems(contract: Contract, name: string, args: unknown): string[];
