// @vitest-environment jsdom
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
  LANG_KEY,
  SERVER_STRINGS_KEY,
  applyLang,
  englishTable,
  getLang,
  loadTranslationState,
  normalizeServerStrings,
  onServerStringsChange,
  setServerStrings,
  translate,
} from '.';
import { ENGLISH_ROWS } from './englishRows';
import { T } from './texts';

beforeEach(() => {
  localStorage.clear();
  loadTranslationState();
});

describe('language choice at load', () => {
  it.each([
    [null, 'zh'],
    ['en', 'en'],
    ['zh', 'zh'],
    ['EN', 'zh'],
    ['"en"', 'zh'],
  ])('stored %s gives %s', (stored, lang) => {
    if (stored !== null) localStorage.setItem(LANG_KEY, stored);
    loadTranslationState();
    expect(getLang()).toBe(lang);
  });

  it('falls back to Chinese when storage throws', () => {
    const spy = vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    loadTranslationState();
    expect(getLang()).toBe('zh');
    spy.mockRestore();
  });

  it('applyLang switches at once and stores the bare code', () => {
    applyLang('en');
    expect(translate(T.quit)).toBe('Quit');
    expect(localStorage.getItem(LANG_KEY)).toBe('en');
  });
});

describe('translate', () => {
  it.each([
    ['zh', '剩 {0} 天', [3], '剩 3 天'],
    ['en', '剩 {0} 天', [3], '3 days left'],
    ['en', '没有这一行', [], '没有这一行'],
    ['zh', '结论: {0}', [], '结论: {0}'],
    ['zh', '{0} · 到期 {1}', ['月卡{1}', '2026-01-01'], '月卡2026-01-01 · 到期 2026-01-01'],
    ['zh', '{0}: {1}', ['a', null], 'a: null'],
    ['en', '{0}/{1} 可访问', [2, 5, 'extra'], '2 of 5 reachable'],
    ['en', '新版本 v{0} 可用', ['0.5.35'], 'Version 0.5.35 is available'],
  ])('in %s, %s with %o', (lang, key, values, expected) => {
    applyLang(lang as 'zh' | 'en');
    expect(translate(key, ...values)).toBe(expected);
  });

  it('looks up overrides of the current language first', () => {
    setServerStrings({ zh: { 退出: '离开' }, en: { 退出: 'Leave' } });
    expect(translate('退出')).toBe('离开');
    applyLang('en');
    expect(translate('退出')).toBe('Leave');
    setServerStrings({ zh: { 退出: '离开' } });
    // a zh override plays no part in English
    expect(translate('退出')).toBe('Quit');
  });

  it('skips empty or non-string override values', () => {
    applyLang('en');
    setServerStrings({ en: { 退出: '', 断开连接: 5, 立即连接: 'Go' } });
    expect(translate('退出')).toBe('Quit');
    expect(translate('断开连接')).toBe('Disconnect');
    expect(translate('立即连接')).toBe('Go');
  });
});

describe('keys named like object members', () => {
  // Plan names and other server data reach translate(); none of these may
  // answer with a member of Object.prototype.
  const members = ['constructor', 'toString', 'valueOf', '__proto__', 'hasOwnProperty', '__defineGetter__'];
  it.each([
    ['zh without overrides', 'zh', undefined],
    ['zh with overrides', 'zh', { zh: { 退出: '离开' } }],
    ['en with overrides', 'en', { en: { 退出: 'Leave' } }],
  ])('in %s, each comes back as its own text', (_name, lang, strings) => {
    applyLang(lang as 'zh' | 'en');
    if (strings) setServerStrings(strings);
    for (const key of members) {
      expect(translate(key)).toBe(key);
      expect(translate(key, 1)).toBe(key);
    }
    expect(translate('toString{0}', 1)).toBe('toString1');
  });

  it('a server override named like a member is an ordinary row', () => {
    setServerStrings(JSON.parse('{"zh": {"constructor": "构造", "__proto__": "原型", "toString": "文本{0}"}}'));
    expect(translate('constructor')).toBe('构造');
    expect(translate('__proto__')).toBe('原型');
    expect(translate('toString', 1)).toBe('文本1');
    expect(translate('valueOf')).toBe('valueOf');
    loadTranslationState();
    expect(translate('__proto__')).toBe('原型');
  });
});

describe('server strings', () => {
  it.each([
    ['an array', [1], {}],
    ['a string', 'x', {}],
    ['null', null, {}],
    ['other languages only', { fr: { a: 'b' } }, {}],
    ['mixed entries', { zh: { '': 'x', a: 'A', b: 1, c: null, d: {}, e: '' }, en: [] }, { zh: { a: 'A' } }],
    ['both languages', { en: { a: 'A' }, zh: { b: 'B' } }, { zh: { b: 'B' }, en: { a: 'A' } }],
  ])('normalises %s', (_name, input, expected) => {
    expect(normalizeServerStrings(input)).toEqual(expected);
  });

  it('stores, notifies, and removes the key when cleared', () => {
    const seen: number[] = [];
    const off = onServerStringsChange(() => seen.push(1));
    const offBroken = onServerStringsChange(() => {
      throw new Error('listener bug');
    });
    setServerStrings({ en: { a: 'A' } });
    expect(localStorage.getItem(SERVER_STRINGS_KEY)).toBe('{"en":{"a":"A"}}');
    expect(seen).toHaveLength(1);
    const write = vi.spyOn(Storage.prototype, 'setItem');
    setServerStrings({ en: { a: 'A' }, fr: { x: 'y' } });
    expect(write).not.toHaveBeenCalled();
    expect(seen).toHaveLength(1);
    setServerStrings('not an object');
    expect(localStorage.getItem(SERVER_STRINGS_KEY)).toBeNull();
    expect(seen).toHaveLength(2);
    off();
    offBroken();
    write.mockRestore();
  });

  it('reads stored overrides at load, ignoring broken ones', () => {
    localStorage.setItem(SERVER_STRINGS_KEY, '{"zh":{"退出":"离开"}}');
    loadTranslationState();
    expect(translate('退出')).toBe('离开');
    localStorage.setItem(SERVER_STRINGS_KEY, '{broken');
    loadTranslationState();
    expect(translate('退出')).toBe('退出');
  });
});

describe('english table', () => {
  it('has 433 distinct keys, every one with a non-empty English text', () => {
    expect(ENGLISH_ROWS).toHaveLength(433);
    expect(englishTable.size).toBe(433);
    for (const [, en] of ENGLISH_ROWS) expect(en.trim()).not.toBe('');
  });

  it('keeps the placeholders of each key', () => {
    const holders = (s: string) => (s.match(/\{\d\}/g) ?? []).sort().join();
    const bad = ENGLISH_ROWS.filter(([zh, en]) => holders(zh) !== holders(en)).map(([zh]) => zh);
    expect(bad).toEqual([]);
  });

  it('has a row for every shared text constant', () => {
    const missing = Object.values(T).filter((k) => !englishTable.has(k));
    expect(missing).toEqual([]);
  });

  it('keeps the two spellings of processing apart', () => {
    expect(englishTable.get('处理中…')).toBe('Processing…');
    expect(englishTable.has('处理中...')).toBe(true);
    expect(T.processingEllipsis).toBe('处理中…');
  });

  // Keys come from the shared constants; a literal in a translate() call
  // could drift from the table unnoticed.
  it('is only ever called with shared constants in the page code', () => {
    const root = join(__dirname, '..');
    const files: string[] = [];
    const walk = (d: string) => {
      for (const n of readdirSync(d)) {
        const p = join(d, n);
        if (statSync(p).isDirectory()) walk(p);
        else if (/\.tsx?$/.test(n) && !/\.test\.tsx?$/.test(n)) files.push(p);
      }
    };
    walk(root);
    const offenders: string[] = [];
    for (const f of files) {
      const src = readFileSync(f, 'utf8');
      for (const m of src.matchAll(/\b(?:translate|t)\(\s*(['"`])/g)) offenders.push(`${f}: ${m[0]}`);
    }
    expect(offenders).toEqual([]);
  });
});
