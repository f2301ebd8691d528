// @vitest-environment jsdom
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeEach, expect, it } from 'vitest';
import { LanguageProvider, loadTranslationState, setServerStrings, useLang } from '.';
import { T } from './texts';
import { useTranslate } from './useTranslate';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
beforeEach(() => {
  localStorage.clear();
  loadTranslationState();
  document.documentElement.lang = 'zh-CN';
  host = document.createElement('div');
  document.body.appendChild(host);
});
afterEach(() => host.remove());

function Probe() {
  const t = useTranslate();
  const { setLang } = useLang();
  return (
    <button type="button" onClick={() => setLang('en')}>
      {t(T.quit)}
    </button>
  );
}

it('redraws on a language change and on new overrides, and sets the document language', async () => {
  const root = createRoot(host);
  await act(async () =>
    root.render(
      <LanguageProvider>
        <Probe />
      </LanguageProvider>,
    ),
  );
  expect(host.textContent).toBe('退出');
  expect(document.documentElement.lang).toBe('zh-CN');
  await act(async () => setServerStrings({ zh: { [T.quit]: '离开' } }));
  expect(host.textContent).toBe('离开');
  await act(async () => host.querySelector('button')!.click());
  expect(host.textContent).toBe('Quit');
  expect(document.documentElement.lang).toBe('en');
  expect(localStorage.getItem('zorvvpn.lang')).toBe('en');
  await act(async () => setServerStrings({ en: { [T.quit]: 'Leave' } }));
  expect(host.textContent).toBe('Leave');
  await act(async () => root.unmount());
});

it('outside a provider reads Chinese and a setLang that does nothing', async () => {
  const root = createRoot(host);
  await act(async () => root.render(<Probe />));
  await act(async () => host.querySelector('button')!.click());
  expect(host.textContent).toBe('退出');
  await act(async () => root.unmount());
});
