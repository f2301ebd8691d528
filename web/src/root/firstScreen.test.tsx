// @vitest-environment jsdom
// The prerendered first screen against the page's own first render: for each
// stored state the skeleton's script either shows exactly what the page then
// renders (and hydrates without a change), or shows nothing.
import { act, type ReactNode } from 'react';
import { hydrateRoot, type Root } from 'react-dom/client';
import { BrowserRouter } from 'react-router';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { resetCommandState } from '../api/commands';
import { resetClientConfig } from '../config/clientConfig';
import { LANG_KEY, loadTranslationState, SERVER_STRINGS_KEY } from '../i18n';
import { AUTH_STORAGE_KEY, initialFields, useSession } from '../session/store';
import { S } from '../signin/texts';
import { installBridge } from '../test/fakeBridge';
import { FIRST_SCREEN_GLOBAL, shownFirstScreen, takeOverFirstScreen } from './firstScreen';
import { pageTree } from './page';
import { firstScreenFragment, renderFirstScreen } from './prerender';

const setActEnvironment = (on: boolean) => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = on;
};

async function until(cond: () => boolean, ms = 3000): Promise<void> {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 5));
  }
}

const fragment = firstScreenFragment();
let root: Root | null = null;

beforeEach(() => {
  setActEnvironment(true);
  localStorage.clear();
  resetCommandState();
  resetClientConfig();
  document.documentElement.lang = 'zh-CN';
  delete (window as unknown as Record<string, unknown>)[FIRST_SCREEN_GLOBAL];
  window.history.replaceState(null, '', '/');
});
afterEach(async () => {
  setActEnvironment(true);
  if (root) await act(async () => root!.unmount());
  root = null;
  shownFirstScreen()?.stop();
  document.body.innerHTML = '';
});

// The skeleton as the build writes it, then its script, as the window runs them.
function startSkeleton(): HTMLElement {
  document.body.innerHTML = `<div id="root"></div>${fragment.html}`;
  new Function(fragment.script)();
  return document.getElementById('root')!;
}

function parse(html: string): HTMLElement {
  const el = document.createElement('div');
  el.innerHTML = html;
  return el;
}

// What the page renders for the stored state (root/start.tsx's reads, then the render).
function pageReference(): HTMLElement {
  const saved = new Map(Object.entries({ ...localStorage }));
  loadTranslationState();
  const lang = localStorage.getItem(LANG_KEY) === 'en' ? 'en' : 'zh';
  const html = renderFirstScreen(lang, useSession.getState().savedEmail);
  localStorage.clear();
  for (const [k, v] of saved) localStorage.setItem(k, v);
  loadTranslationState();
  void useSession.persist.rehydrate();
  return parse(html);
}

function storeSession(state: Record<string, unknown>, version = 0) {
  // (a change of the store writes the record: the stored one comes after it)
  useSession.setState({ ...initialFields() });
  localStorage.setItem(AUTH_STORAGE_KEY, JSON.stringify({ state, version }));
  void useSession.persist.rehydrate();
}

async function hydratePage(container: HTMLElement, onMounted?: () => void): Promise<unknown[]> {
  const errors: unknown[] = [];
  const router = (page: ReactNode) => <BrowserRouter>{page}</BrowserRouter>;
  window.history.replaceState(null, '', '/login');
  loadTranslationState();
  await act(async () => {
    root = hydrateRoot(container, pageTree(router, onMounted), {
      onRecoverableError: (e) => errors.push(e),
    });
  });
  return errors;
}

// Not under act(): the hand-over runs as in the window, after the page's
// own work, and must not be undone by it.
// (atMount: run as the page has hydrated, before its hand-over)
async function hydrateLive(container: HTMLElement, atMount?: () => void): Promise<unknown[]> {
  const errors: unknown[] = [];
  const router = (page: ReactNode) => <BrowserRouter>{page}</BrowserRouter>;
  window.history.replaceState(null, '', '/login');
  loadTranslationState();
  let taken = false;
  setActEnvironment(false);
  root = hydrateRoot(
    container,
    pageTree(router, () => {
      if (taken) return;
      taken = true;
      atMount?.();
      queueMicrotask(() => takeOverFirstScreen(container));
    }),
    { onRecoverableError: (e) => errors.push(e) },
  );
  await until(() => taken && shownFirstScreen() === null);
  return errors;
}

describe('the prerendered sign-in screen', () => {
  it.each([
    ['a first start', 'zh', null],
    ['English', 'en', null],
    ['a saved address', 'zh', { savedEmail: 'me@example.com', closeAction: 'exit' }],
    ['an address that needs escaping', 'en', { savedEmail: `a"b'<c>&d@x.y` }],
    ['signed out after a session', 'zh', { accessToken: null, savedEmail: '', selectedTag: 'hk-1' }],
  ])('%s: the script shows what the page renders, and the page takes it over unchanged', async (_n, lang, state) => {
    installBridge({ cmd_is_connected: () => false });
    localStorage.setItem(LANG_KEY, lang);
    useSession.setState({ ...initialFields() });
    if (state) storeSession(state);
    // an override of a text the screen does not show changes nothing
    localStorage.setItem(SERVER_STRINGS_KEY, JSON.stringify({ [lang]: { 节点列表: 'x' } }));
    const container = startSkeleton();
    expect(shownFirstScreen()?.lang).toBe(lang);
    // the address is the screen's from the start, as the page's code makes it
    expect(window.location.pathname).toBe('/login');
    expect(document.querySelectorAll('template')).toHaveLength(0);
    expect(document.documentElement.lang).toBe(lang === 'en' ? 'en' : 'zh-CN');
    const reference = pageReference();
    expect(container.querySelector('[data-screen="login"]')).not.toBeNull();
    expect(container.isEqualNode(Object.assign(reference, { id: 'root' }))).toBe(true);

    const field = container.querySelector<HTMLInputElement>('#login-email')!;
    expect(field.value).toBe(state?.savedEmail ?? '');
    // focused at once, as React's own first render focuses it
    expect(document.activeElement).toBe(field);
    const screen = container.querySelector('[data-screen="login"]')!;
    const before = screen.outerHTML;
    const errors = await hydratePage(container);
    expect(errors).toEqual([]);
    // the same elements, unchanged, not a fresh copy (the update notice above
    // the panel fills in after the start, as it always did)
    expect(container.querySelector('[data-screen="login"]')).toBe(screen);
    expect(screen.outerHTML).toBe(before);
    expect(container.querySelector('#login-email')).toBe(field);
    expect(document.activeElement).toBe(field);
  });

  it.each([
    ['signed in', () => storeSession({ accessToken: 'tok', savedEmail: 'a@b.c' })],
    ['another screen', () => window.history.replaceState(null, '', '/register')],
    [
      'an override of a text it shows',
      () => localStorage.setItem(SERVER_STRINGS_KEY, JSON.stringify({ zh: { [S.signIn]: '进入' } })),
    ],
    [
      'an English override, English shown',
      () => {
        localStorage.setItem(LANG_KEY, 'en');
        localStorage.setItem(SERVER_STRINGS_KEY, JSON.stringify({ en: { [S.email]: 'Mail' } }));
      },
    ],
    ['a record of another version', () => storeSession({ savedEmail: 'a@b.c' }, 3)],
    ['an address that is not text', () => storeSession({ savedEmail: 7 })],
    ['an unreadable record', () => localStorage.setItem(AUTH_STORAGE_KEY, '{"state":')],
  ])('%s: nothing is shown before the page renders', (_n, arrange) => {
    arrange();
    const container = startSkeleton();
    expect(container.childNodes).toHaveLength(0);
    expect(shownFirstScreen()).toBeNull();
    expect(document.querySelectorAll('template')).toHaveLength(0);
  });

  it('an override in the other language still shows the screen', () => {
    localStorage.setItem(SERVER_STRINGS_KEY, JSON.stringify({ en: { [S.signIn]: 'Enter' } }));
    expect(startSkeleton().querySelector('[data-screen="login"]')).not.toBeNull();
  });

  it('what is typed, ticked and submitted before the page is live reaches the screen', async () => {
    const bridge = installBridge({ cmd_is_connected: () => false, cmd_login: () => Promise.reject('bad password') });
    storeSession({ savedEmail: 'old@example.com' });
    const container = startSkeleton();
    const email = container.querySelector<HTMLInputElement>('#login-email')!;
    const password = container.querySelector<HTMLInputElement>('#login-password')!;
    email.value = 'new@example.com';
    password.value = 'secret-1';
    // Enter in a field: the submit is held, not sent as a page load
    const submit = new Event('submit', { bubbles: true, cancelable: true });
    container.querySelector('form')!.dispatchEvent(submit);
    expect(submit.defaultPrevented).toBe(true);

    expect(await hydrateLive(container)).toEqual([]);
    await until(() => bridge.named('cmd_login').length > 0);
    expect(bridge.named('cmd_login').map((c) => [c.args.email, c.args.password])).toEqual([
      ['new@example.com', 'secret-1'],
    ]);
    await until(() => container.querySelector('[data-testid="error"]') !== null);
    // the screen drew again (the failure) and kept what was typed
    expect(container.querySelector<HTMLInputElement>('#login-email')!.value).toBe('new@example.com');
  });

  it('a submit while the page hydrates is answered once, with what was typed', async () => {
    const bridge = installBridge({ cmd_is_connected: () => false, cmd_login: () => Promise.reject('bad password') });
    storeSession({ savedEmail: 'old@example.com' });
    const container = startSkeleton();
    container.querySelector<HTMLInputElement>('#login-email')!.value = 'new@example.com';
    container.querySelector<HTMLInputElement>('#login-password')!.value = 'secret-1';
    const hydrated = hydrateLive(container);
    // React hydrates at once for a submit; the screen must not answer it then
    container.querySelector('form')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
    expect(await hydrated).toEqual([]);
    await until(() => container.querySelector('[data-testid="error"]') !== null);
    expect(bridge.named('cmd_login').map((c) => [c.args.email, c.args.password])).toEqual([
      ['new@example.com', 'secret-1'],
    ]);
  });

  // Typing as the window's input does: the value set, then an input event.
  const typeInto = (el: HTMLInputElement, value: string) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(el, value);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  };

  // The user fills the form and presses Enter at one moment of the start; the
  // sign-in goes out once, with what was typed, and the untick holds.
  it.each([
    ['before the page script runs', 'before', 'old@example.com'],
    ['before the page script runs, Enter pressed twice', 'twice', ''],
    ['once the page has begun to hydrate', 'started', 'old@example.com'],
    ['once the page has begun to hydrate, no address saved', 'started', ''],
    ['once the page has hydrated, before the hand-over', 'mounted', 'old@example.com'],
    ['after the hand-over', 'live', ''],
  ])('a sign-in made %s is sent once, with what was typed', async (_n, when, saved) => {
    const bridge = installBridge({ cmd_is_connected: () => false, cmd_login: () => Promise.reject('bad password') });
    storeSession({ savedEmail: saved });
    const container = startSkeleton();
    const fill = () => {
      typeInto(container.querySelector<HTMLInputElement>('#login-email')!, 'new@example.com');
      container.querySelector<HTMLInputElement>('[data-testid="remember"]')!.click();
      typeInto(container.querySelector<HTMLInputElement>('#login-password')!, 'secret-1');
      container.querySelector('form')!.requestSubmit();
    };
    if (when === 'before') fill();
    // the live page answers a second Enter with its button busy: nothing
    if (when === 'twice') {
      fill();
      container.querySelector('form')!.requestSubmit();
    }
    // (mounted: after the page's effects, ahead of the hand-over queued there)
    const hydrated = hydrateLive(container, when === 'mounted' ? () => queueMicrotask(fill) : undefined);
    if (when === 'started') fill();
    expect(await hydrated).toEqual([]);
    if (when === 'live') fill();
    // the failure draws the screen again: what it shows is the screen's state
    await until(() => container.querySelector('[data-testid="error"]') !== null);
    expect(bridge.named('cmd_login').map((c) => [c.args.email, c.args.password])).toEqual([
      ['new@example.com', 'secret-1'],
    ]);
    expect(container.querySelector<HTMLInputElement>('#login-email')!.value).toBe('new@example.com');
    expect(container.querySelector<HTMLInputElement>('[data-testid="remember"]')!.checked).toBe(false);
  });

  it('a link pressed before the page is live is followed by the page', async () => {
    installBridge({ cmd_is_connected: () => false });
    const container = startSkeleton();
    const link = new MouseEvent('click', { bubbles: true, cancelable: true });
    container.querySelector('a[href="/register"]')!.dispatchEvent(link);
    expect(link.defaultPrevented).toBe(true);
    expect(window.location.pathname).toBe('/login');
    expect(await hydrateLive(container)).toEqual([]);
    await until(() => window.location.pathname === '/register');
  });

  it('the remember box unticked before the page is live stays unticked when the screen draws again', async () => {
    installBridge({ cmd_is_connected: () => false });
    const container = startSkeleton();
    container.querySelector<HTMLInputElement>('[data-testid="remember"]')!.click();
    expect(await hydrateLive(container)).toEqual([]);
    useSession.setState({ sessionExpired: true });
    await until(() => container.querySelector('[data-testid="expiry-notice"]') !== null);
    expect(container.querySelector<HTMLInputElement>('[data-testid="remember"]')!.checked).toBe(false);
  });
});

describe('the prerendered sign-in screen before the page is live answers as the live one', () => {
  // Keys as the window types them: each step (a key, or a paste) put in at
  // the end, cut to the room the field's maxlength leaves (none: the step
  // does nothing), then an input event.
  const typeSteps = (el: HTMLInputElement, steps: string[]) => {
    const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
    for (const step of steps) {
      const room = el.maxLength >= 0 ? el.maxLength - el.value.length : step.length;
      if (room <= 0) continue;
      setValue.call(el, el.value + step.slice(0, room));
      el.dispatchEvent(new Event('input', { bubbles: true }));
    }
  };

  const fields: [string, string, string[], string][] = [
    ['the 2FA code, a letter among digits', '#login-totp', [...'12a3'], '123'],
    ['the 2FA code, letters and more than six digits', '#login-totp', [...'12a34b56789'], '123456'],
    ['the 2FA code, "123 456" pasted', '#login-totp', ['123 456'], '12345'],
    ['the 2FA code, only letters', '#login-totp', [...'ab'], ''],
    ['the e-mail address', '#login-email', [...'new@example.com'], 'new@example.com'],
    ['the password', '#login-password', [...'p w-1'], 'p w-1'],
  ];
  for (const when of ['live', 'held'] as const) {
    it.each(fields)(`%s, typed ${when}, shows what the live field shows`, async (_n, selector, steps, shown) => {
      installBridge({ cmd_is_connected: () => false });
      const container = startSkeleton();
      if (when === 'live') await hydrateLive(container);
      const field = container.querySelector<HTMLInputElement>(selector)!;
      typeSteps(field, steps);
      // at once, before the page's code has run
      expect(field.value).toBe(shown);
      if (when === 'held') await hydrateLive(container);
      expect(container.querySelector<HTMLInputElement>(selector)!.value).toBe(shown);
      // the screen's state holds it: the screen drawn again shows it still
      useSession.setState({ sessionExpired: true });
      await until(() => container.querySelector('[data-testid="expiry-notice"]') !== null);
      expect(container.querySelector<HTMLInputElement>(selector)!.value).toBe(shown);
    });
  }

  it.each(['held', 'live'] as const)('a sign-in with a 2FA code typed %s sends the digits', async (when) => {
    const bridge = installBridge({ cmd_is_connected: () => false, cmd_login: () => Promise.reject('bad password') });
    const container = startSkeleton();
    if (when === 'live') await hydrateLive(container);
    typeSteps(container.querySelector<HTMLInputElement>('#login-email')!, ['a@example.com']);
    typeSteps(container.querySelector<HTMLInputElement>('#login-password')!, ['pw']);
    typeSteps(container.querySelector<HTMLInputElement>('#login-totp')!, [...'1a2b3c4d5e6f']);
    container.querySelector('form')!.requestSubmit();
    if (when === 'held') await hydrateLive(container);
    await until(() => bridge.named('cmd_login').length > 0);
    expect(bridge.named('cmd_login').map((c) => c.args.totpCode)).toEqual(['123456']);
  });

  // The show/hide press cannot be drawn before the page is live: it starts
  // the page's code at once, and each press is answered once it is live.
  it.each([
    [1, 'text', 'true'],
    [2, 'password', 'false'],
    [3, 'text', 'true'],
  ])('the password shown or hidden, pressed %i times before the page is live', async (presses, type, revealed) => {
    installBridge({ cmd_is_connected: () => false });
    const container = startSkeleton();
    let woken = 0;
    shownFirstScreen()!.wake = () => woken++;
    const toggle = () => container.querySelector<HTMLButtonElement>('button[data-revealed]')!;
    for (let i = 0; i < presses; i++) toggle().click();
    expect(woken).toBe(presses);
    await hydrateLive(container);
    await until(() => toggle().dataset.revealed === revealed);
    expect(container.querySelector<HTMLInputElement>('#login-password')!.type).toBe(type);
    // and pressed live, it answers as ever
    toggle().click();
    await until(() => toggle().dataset.revealed !== revealed);
  });
});
