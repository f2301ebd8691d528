import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { ENGLISH_ROWS } from './englishRows';
import { isPlainObject, readItem, removeItem, writeItem } from '../lib/storage';

export type Lang = 'zh' | 'en';
export type ServerStrings = { zh?: Record<string, string>; en?: Record<string, string> };
// Keys come from the server and from server data (plan names): a table with a
// prototype would answer "constructor" or "toString" with its own members.
type Table = ReadonlyMap<string, string>;

export const LANG_KEY = 'zorvvpn.lang';
export const SERVER_STRINGS_KEY = 'zorvvpn.server_strings';

export const englishTable: ReadonlyMap<string, string> = new Map(ENGLISH_ROWS);

let currentLang: Lang = 'zh';
let overrides: ServerStrings = {};
let overrideTables: { zh?: Table; en?: Table } = {};
const serverStringListeners = new Set<() => void>();

// Language and overrides are page-wide: translate() reads them directly, so a
// text composed right after a change is already in its new form.
export function loadTranslationState(): void {
  const stored = readItem(LANG_KEY);
  currentLang = stored === 'en' || stored === 'zh' ? stored : 'zh';
  setOverrides({});
  const raw = readItem(SERVER_STRINGS_KEY);
  if (raw) {
    try {
      setOverrides(normalizeServerStrings(JSON.parse(raw)));
    } catch {
      setOverrides({});
    }
  }
}

export function getLang(): Lang {
  return currentLang;
}

export function isEnglish(): boolean {
  return currentLang === 'en';
}

export function getServerStrings(): ServerStrings {
  return overrides;
}

export function normalizeServerStrings(value: unknown): ServerStrings {
  const out: ServerStrings = {};
  if (!isPlainObject(value)) return out;
  for (const code of ['zh', 'en'] as const) {
    const m = value[code];
    if (!isPlainObject(m)) continue;
    const kept: Record<string, string> = Object.create(null);
    let n = 0;
    for (const [k, v] of Object.entries(m)) {
      if (k !== '' && typeof v === 'string' && v !== '') {
        kept[k] = v;
        n++;
      }
    }
    if (n > 0) out[code] = kept;
  }
  return out;
}

export function setServerStrings(value: unknown): void {
  const next = normalizeServerStrings(value);
  const text = JSON.stringify(next);
  if (text === JSON.stringify(overrides)) return;
  setOverrides(next);
  if (text === '{}') removeItem(SERVER_STRINGS_KEY);
  else writeItem(SERVER_STRINGS_KEY, text);
  for (const l of [...serverStringListeners]) {
    try {
      l();
    } catch {
      // one broken listener must not keep the others from redrawing
    }
  }
}

export function onServerStringsChange(listener: () => void): () => void {
  serverStringListeners.add(listener);
  return () => serverStringListeners.delete(listener);
}

function setOverrides(next: ServerStrings): void {
  overrides = next;
  overrideTables = {};
  for (const code of ['zh', 'en'] as const) {
    const m = next[code];
    if (m) overrideTables[code] = new Map(Object.entries(m));
  }
}

function valueText(v: unknown): string {
  return v === null ? 'null' : String(v);
}

// The build's prerender of the first screen asks which texts that screen
// takes: a stored override of any of them means the prerender is not what the
// page would draw.
let keyProbe: ((key: string) => void) | null = null;
export function probeTranslationKeys(probe: ((key: string) => void) | null): void {
  keyProbe = probe;
}

export function translate(key: string, ...values: unknown[]): string {
  keyProbe?.(key);
  let text = overrideTables[currentLang]?.get(key);
  if (text === undefined && currentLang === 'en') text = englishTable.get(key);
  if (text === undefined) text = key;
  values.forEach((v, i) => {
    text = text!.split(`{${i}}`).join(valueText(v));
  });
  return text;
}

// Switches the page-wide language at once; the provider (when one is mounted)
// then redraws. Exposed for the provider and for tests.
export function applyLang(code: Lang): void {
  currentLang = code;
  writeItem(LANG_KEY, code);
}

type LangContext = { lang: Lang; setLang: (code: Lang) => void };
const Ctx = createContext<LangContext>({ lang: 'zh', setLang: () => {} });

export function useLang(): LangContext {
  return useContext(Ctx);
}

export function LanguageProvider({ children }: { children: ReactNode }) {
  const [lang, setLangState] = useState<Lang>(currentLang);
  const [rev, setRev] = useState(0);
  useEffect(() => onServerStringsChange(() => setRev((r) => r + 1)), []);
  useEffect(() => {
    document.documentElement.lang = lang === 'en' ? 'en' : 'zh-CN';
  }, [lang]);
  const setLang = useCallback((code: Lang) => {
    applyLang(code);
    setLangState(code);
  }, []);
  // A new context object on every override change makes every consumer draw again:
  // `rev` is in the list for that alone.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const value = useMemo(() => ({ lang, setLang }), [lang, setLang, rev]);
  return <Ctx.Provider value={value}>{children}</Ctx.Provider>;
}
