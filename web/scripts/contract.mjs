// The page–native contract (src/api/contract.json) read as types: the page's
// TypeScript declarations are generated from it, and the page's unit tests
// judge every bridge call they make by it.
//
//   node scripts/contract.mjs         writes src/native/contract.gen.ts
//   node scripts/contract.mjs --check fails when that file is not current
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const CONTRACT_PATH = join(here, '../src/api/contract.json');
export const GENERATED_PATH = join(here, '../src/native/contract.gen.ts');

export const PRIMITIVES = ['string', 'number', 'u16', 'boolean', 'null', 'json'];

export function readContract() {
  return JSON.parse(readFileSync(CONTRACT_PATH, 'utf8'));
}

// Splits at `sep` outside brackets.
function splitTop(text, sep) {
  const parts = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '[' || c === '<') depth++;
    else if (c === ']' || c === '>') depth--;
    else if (c === sep && depth === 0) {
      parts.push(text.slice(start, i).trim());
      start = i + 1;
    }
  }
  parts.push(text.slice(start).trim());
  return parts;
}

// A type expression as a tree: {kind: 'union'|'array'|'tuple'|'map'|'prim'|'ref', ...}.
export function parseType(text) {
  const alts = splitTop(text.trim(), '|');
  if (alts.length > 1) return { kind: 'union', of: alts.map(parseType) };
  const t = alts[0];
  if (t.endsWith('[]')) return { kind: 'array', of: parseType(t.slice(0, -2)) };
  if (t.startsWith('[') && t.endsWith(']')) return { kind: 'tuple', of: splitTop(t.slice(1, -1), ',').map(parseType) };
  const map = /^Record<string,(.*)>$/.exec(t);
  if (map) return { kind: 'map', of: parseType(map[1]) };
  if (PRIMITIVES.includes(t)) return { kind: 'prim', name: t };
  if (/^[A-Z][A-Za-z0-9]*$/.test(t)) return { kind: 'ref', name: t };
  throw new Error(`not a type expression: ${JSON.stringify(text)}`);
}

// A record's members: {key, optional, type}.
export function members(record) {
  return Object.entries(record).map(([k, type]) => ({
    key: k.endsWith('?') ? k.slice(0, -1) : k,
    optional: k.endsWith('?'),
    type: parseType(type),
  }));
}

function tsType(node) {
  switch (node.kind) {
    case 'union':
      return node.of.map(tsType).join(' | ');
    case 'array': {
      const inner = tsType(node.of);
      return node.of.kind === 'union' ? `(${inner})[]` : `${inner}[]`;
    }
    case 'tuple':
      return `[${node.of.map(tsType).join(', ')}]`;
    case 'map':
      return `Record<string, ${tsType(node.of)}>`;
    case 'prim':
      return node.name === 'u16' ? 'number' : node.name === 'json' ? 'Json' : node.name;
    case 'ref':
      return node.name;
  }
  throw new Error(`unknown node ${node.kind}`);
}

function tsRecord(record, indent) {
  const ms = members(record);
  if (ms.length === 0) return 'Record<string, never>';
  const pad = ' '.repeat(indent + 2);
  const lines = ms.map((m) => `${pad}${m.key}${m.optional ? '?' : ''}: ${tsType(m.type)};`);
  return `{\n${lines.join('\n')}\n${' '.repeat(indent)}}`;
}

function tsCommand(name, cmd) {
  const error = cmd.error === 'CmdError' ? 'CmdError | string' : 'string';
  return [
    `  '${name}': {`,
    `    args: ${tsRecord(cmd.args, 4)};`,
    `    answer: ${tsType(parseType(cmd.answer))};`,
    `    error: ${error};`,
    '  };',
  ].join('\n');
}

export function renderContractTypes(contract) {
  const out = [
    '// Generated from contract.json by scripts/contract.mjs (npm run contract): edit',
    '// that file, never this one. The unit tests fail while the two disagree.',
    '',
    '/** Any JSON value: a document the control plane wrote, passed through. */',
    'export type Json = unknown;',
  ];
  for (const [name, record] of Object.entries(contract.types)) {
    out.push('', `export type ${name} = ${tsRecord(record, 0)};`);
  }
  for (const [section, title] of [
    ['commands', 'Commands'],
    ['plugins', 'Plugins'],
  ]) {
    out.push('', `export type ${title} = {`);
    for (const [name, cmd] of Object.entries(contract[section])) out.push(tsCommand(name, cmd));
    out.push('};');
  }
  out.push('');
  return out.join('\n');
}

function kindOf(value) {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'array';
  return typeof value;
}

// What is wrong with `value` as a `node`; empty when it fits.
export function typeProblems(contract, node, value, where) {
  switch (node.kind) {
    case 'union': {
      const each = node.of.map((n) => typeProblems(contract, n, value, where));
      return each.some((p) => p.length === 0) ? [] : each.flat();
    }
    case 'array':
      if (!Array.isArray(value)) return [`${where}: ${kindOf(value)}, expected an array`];
      return value.flatMap((v, i) => typeProblems(contract, node.of, v, `${where}[${i}]`));
    case 'tuple':
      if (!Array.isArray(value) || value.length !== node.of.length) {
        return [`${where}: expected a tuple of ${node.of.length}`];
      }
      return value.flatMap((v, i) => typeProblems(contract, node.of[i], v, `${where}[${i}]`));
    case 'map':
      if (kindOf(value) !== 'object') return [`${where}: ${kindOf(value)}, expected an object`];
      return Object.entries(value).flatMap(([k, v]) => typeProblems(contract, node.of, v, `${where}.${k}`));
    case 'prim': {
      const k = kindOf(value);
      const fits = {
        string: k === 'string',
        number: k === 'number',
        u16: Number.isInteger(value) && value >= 0 && value <= 65535,
        boolean: k === 'boolean',
        null: k === 'null',
        json: value !== undefined,
      }[node.name];
      return fits ? [] : [`${where}: ${k}, expected ${node.name}`];
    }
    case 'ref': {
      const record = contract.types[node.name];
      if (!record) return [`${where}: unknown type ${node.name}`];
      return recordProblems(contract, record, value, where);
    }
  }
  return [`${where}: unknown node ${node.kind}`];
}

// Undeclared members, missing members and members of the wrong type.
export function recordProblems(contract, record, value, where) {
  if (kindOf(value) !== 'object') return [`${where}: ${kindOf(value)}, expected an object`];
  const ms = members(record);
  const declared = new Set(ms.map((m) => m.key));
  const out = Object.keys(value)
    .filter((k) => !declared.has(k))
    .map((k) => `${where}: undeclared member \`${k}\``);
  for (const m of ms) {
    const v = value[m.key];
    if (v === undefined) {
      if (!m.optional) out.push(`${where}: missing member \`${m.key}\``);
      continue;
    }
    out.push(...typeProblems(contract, m.type, v, `${where}.${m.key}`));
  }
  return out;
}

export function declaredCommand(contract, name) {
  return contract.commands[name] ?? contract.plugins[name];
}

// What is wrong with a call as the bridge would send it; a name outside the
// contract is a problem of its own.
export function callProblems(contract, name, args) {
  const cmd = declaredCommand(contract, name);
  if (!cmd) return [`${name}: not in the contract`];
  return recordProblems(contract, cmd.args, args ?? {}, `${name} args`);
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const text = renderContractTypes(readContract());
  if (process.argv.includes('--check')) {
    if (readFileSync(GENERATED_PATH, 'utf8') !== text) {
      console.error('src/native/contract.gen.ts is not current: run npm run contract');
      process.exit(1);
    }
  } else {
    writeFileSync(GENERATED_PATH, text);
  }
}
