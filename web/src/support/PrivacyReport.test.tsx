// @vitest-environment jsdom
// The privacy report's figures and items from the profile, in both languages.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { applyLang, loadTranslationState } from '../i18n';
import { useSession } from '../session/store';
import { installBridge } from '../test/fakeBridge';
import { PrivacyReport } from './PrivacyReport';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const NOW = Date.parse('2026-03-10T08:00:00Z');
const CASES: [string, Record<string, unknown>, [string, string, string, string | null]][] = [
  ['a new account', { used_traffic_bytes: 1536, created_at: '2026-03-10T07:55:00Z' }, ['1.5', 'KB', '1', '2026-03-10']],
  [
    'a year of use',
    { used_traffic_bytes: 5 * 1024 ** 3, created_at: '2025-03-10T08:00:00Z' },
    ['5.0', 'GB', '365', '2025-03-10'],
  ],
  ['no figures', {}, ['0', 'B', '—', null]],
];
const TITLES = {
  zh: ['流量全程加密', '真实 IP 已隐藏', '广告与追踪拦截', '零日志', '国内直连不绕行'],
  en: ['All traffic encrypted', 'Real IP hidden', 'Ad and tracker blocking', 'No logs', 'Chinese sites go direct'],
};

let host: HTMLDivElement;
let root: Root;
beforeEach(() => {
  localStorage.clear();
  loadTranslationState();
  installBridge({ cmd_secret_set: () => null });
  vi.useFakeTimers({ now: NOW, toFake: ['Date'] });
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
});
afterEach(async () => {
  await act(async () => root.unmount());
  host.remove();
  vi.useRealTimers();
});

const text = (id: string) => host.querySelector(`[data-testid="${id}"]`)?.textContent ?? null;

for (const lang of ['zh', 'en'] as const) {
  describe(`figures (${lang})`, () => {
    it.each(CASES)('%s', async (_name, profile, [number, unit, days, since]) => {
      applyLang(lang);
      useSession.getState().setSession('at-1', 'rt-1', { id: 1, uuid: 'u-1', ...profile });
      await act(async () => root.render(<PrivacyReport close={() => {}} />));
      expect([text('traffic-number'), text('traffic-unit'), text('days-number')]).toEqual([number, unit, days]);
      expect(text('serving-since')).toBe(
        since === null ? null : lang === 'zh' ? `自 ${since} 起为你服务` : `Protecting you since ${since}`,
      );
      const shown = [...host.querySelectorAll('li .font-medium')].map((e) => e.textContent);
      expect(shown).toEqual(TITLES[lang]);
    });
  });
}
