// The first screen prerendered at build time (root/prerender.tsx): the page
// skeleton carries the sign-in screen's markup per language in templates, and
// a small inline script (chooseFirstScreen, below) puts one of them in the
// root before the first paint, so the screen is laid out and painted while
// the start script is still on its way. The page's script then hydrates it.
// The script chooses a template only where the stored state makes the
// page's first render exactly that screen; anywhere else it leaves the root
// empty and the page renders as it always did.

export type Lang = 'zh' | 'en';

export interface ChooserConfig {
  langKey: string;
  authKey: string;
  authVersion: number;
  stringsKey: string;
  // Per language, the texts the screen takes (an override of any is a different screen).
  keys: Record<Lang, string[]>;
  templatePrefix: string;
  emailMarker: string;
  global: string;
}

// What the chooser leaves for the page's script: the language it showed, and
// what the user did before the page was live.
export interface ShownFirstScreen {
  lang: Lang;
  queue: Element[];
  stop: () => void;
}

// Runs as an inline script, serialised by the build: it must stay
// self-contained (no imports, no closures) and use nothing newer than the
// page's target. It mirrors, conservatively, what the page reads before its
// first render: the language (i18n), the stored session record (session
// store: signed in starts on home; the saved e-mail fills the field) and the
// stored text overrides; anything it does not recognise means no prerender.
export function chooseFirstScreen(c: ChooserConfig): void {
  try {
    const path = window.location.pathname;
    if (path !== '/' && path !== '/login') return;
    const storage = window.localStorage;
    const storedLang = storage.getItem(c.langKey);
    const lang: Lang = storedLang === 'en' ? 'en' : 'zh';
    let email = '';
    const auth = storage.getItem(c.authKey);
    if (auth !== null) {
      const record = JSON.parse(auth);
      if (!record || typeof record !== 'object' || record.version !== c.authVersion) return;
      const state = record.state;
      if (!state || typeof state !== 'object' || Array.isArray(state)) return;
      if (state.accessToken) return;
      if ('savedEmail' in state) {
        if (typeof state.savedEmail !== 'string') return;
        email = state.savedEmail;
      }
    }
    const strings = storage.getItem(c.stringsKey);
    if (strings !== null) {
      const table = JSON.parse(strings);
      const own = table && typeof table === 'object' ? table[lang] : null;
      if (own && typeof own === 'object') {
        for (const k of c.keys[lang]) {
          if (Object.prototype.hasOwnProperty.call(own, k) && typeof own[k] === 'string' && own[k] !== '') return;
        }
      }
    }
    const template = document.getElementById(c.templatePrefix + lang) as HTMLTemplateElement | null;
    const root = document.getElementById('root');
    if (!template || !root || root.firstChild) return;
    const screen = template.content.cloneNode(true) as DocumentFragment;
    const field = screen.querySelector('[' + c.emailMarker + ']');
    if (!field) return;
    field.removeAttribute(c.emailMarker);
    field.setAttribute('value', email);
    // Until the page is live nothing answers the screen: a submit (Enter in a
    // field) would reload the page and a link would leave it. Both are held
    // and done again once the page has taken over; what is typed stays in
    // the fields and is handed over then. A held event goes no further: React,
    // hydrating, would otherwise answer it too, before the hand-over, with the
    // fields' old values.
    const queue: Element[] = [];
    const hold = (ev: Event) => {
      const t = ev.target as Element | null;
      if (!t || !root.contains(t)) return;
      const hit = ev.type === 'submit' ? t : t.closest('a[href], button[type="button"]');
      if (!hit || !root.contains(hit)) return;
      ev.preventDefault();
      ev.stopImmediatePropagation();
      queue.push(hit);
    };
    document.addEventListener('submit', hold, true);
    document.addEventListener('click', hold, true);
    const shown: ShownFirstScreen = {
      lang,
      queue,
      stop: () => {
        document.removeEventListener('submit', hold, true);
        document.removeEventListener('click', hold, true);
      },
    };
    (window as unknown as Record<string, unknown>)[c.global] = shown;
    if (lang === 'en') document.documentElement.lang = 'en';
    root.appendChild(screen);
    // The field React's own first render would focus (autoFocus): the
    // browser's autofocus of an inserted element did not always come in the
    // window under load, and a hydration focuses nothing. Keys typed from
    // now on reach it.
    const first = root.querySelector('[autofocus]');
    if (first instanceof HTMLElement) first.focus();
  } catch {
    // no storage, a record it cannot read: the page renders as it always did
  } finally {
    // Used or not, the templates are never read again: their nodes go.
    for (const lang of Object.keys(c.keys)) document.getElementById(c.templatePrefix + lang)?.remove();
  }
}

export const FIRST_SCREEN_GLOBAL = '__zorvFirstScreen';

export function shownFirstScreen(): ShownFirstScreen | null {
  const v = (window as unknown as Record<string, unknown>)[FIRST_SCREEN_GLOBAL];
  return v && typeof v === 'object' ? (v as ShownFirstScreen) : null;
}

// A value put into a field as React's own change would be: set through the
// element (what React's change tracking watches) to what React drew, then
// through the prototype to what the user typed, so the event that follows
// reads as a change and reaches the field's onChange.
function handOver(el: HTMLInputElement, prop: 'value' | 'checked', drawn: string | boolean, typed: string | boolean) {
  const proto = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, prop);
  (el as unknown as Record<string, unknown>)[prop] = drawn;
  proto?.set?.call(el, typed);
  el.dispatchEvent(new Event(prop === 'value' ? 'input' : 'click', { bubbles: true }));
}

// Called once the page has hydrated the prerendered screen, outside React's
// own work (a change event dispatched inside an effect would be undone by
// React's restore of the drawn value): what was typed or ticked before is
// handed to the screen's state, then the held submit or link is done again,
// and the chooser's holds are lifted.
export function takeOverFirstScreen(root: HTMLElement): void {
  const shown = shownFirstScreen();
  if (!shown) return;
  delete (window as unknown as Record<string, unknown>)[FIRST_SCREEN_GLOBAL];
  shown.stop();
  // All edits are read first: handing one over draws the screen again, which
  // puts every other field back to the value React drew.
  const edits: [HTMLInputElement, 'value' | 'checked', string | boolean, string | boolean][] = [];
  for (const el of root.querySelectorAll('input')) {
    if (el.type === 'checkbox' || el.type === 'radio') {
      if (el.checked !== el.defaultChecked) edits.push([el, 'checked', el.defaultChecked, el.checked]);
    } else if (el.value !== el.defaultValue) {
      edits.push([el, 'value', el.defaultValue, el.value]);
    }
  }
  for (const [el, prop, drawn, typed] of edits) handOver(el, prop, drawn, typed);
  for (const el of shown.queue) {
    if (!el.isConnected) continue;
    if (el instanceof HTMLFormElement) el.requestSubmit();
    else (el as HTMLElement).click();
  }
}
