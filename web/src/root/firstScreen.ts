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

// What a field makes of what is typed into it (by field id): the live
// screen's own rules, given to the chooser as they are (serialised with it).
export type FieldRules = Record<string, (typed: string) => string>;

// What the chooser leaves for the page's script: the language it showed, and
// what the user did before the page was live.
export interface ShownFirstScreen {
  lang: Lang;
  queue: Element[];
  // Each field's last value or tick the user gave it, as its input event told.
  typed: Map<HTMLInputElement, string | boolean>;
  stop: () => void;
  // Set by the page's entry: starts its code at once (see main.tsx).
  wake: (() => void) | null;
}

// Runs as an inline script, serialised by the build: it must stay
// self-contained (no imports, no closures) and use nothing newer than the
// page's target. It mirrors, conservatively, what the page reads before its
// first render: the language (i18n), the stored session record (session
// store: signed in starts on home; the saved e-mail fills the field) and the
// stored text overrides; anything it does not recognise means no prerender.
export function chooseFirstScreen(c: ChooserConfig, rules: FieldRules): void {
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
    // and done again once the page has taken over. A held event goes no
    // further: React, hydrating, would otherwise answer it too, before the
    // hand-over, with the fields' old values.
    // What is typed or ticked goes no further either, and is kept here: React
    // given an input event while it hydrates finishes the hydration on the
    // spot and takes the field's typed value as the one it drew, so no change
    // reaches the screen's state; the next drawing of the screen (the next
    // field's change) then puts the field back to that state, and the typed
    // address is gone before the held submit is done again. Kept apart from
    // the fields, what was typed survives any drawing before the hand-over.
    // A field with a rule of its own (the 2FA code's digits only) shows at
    // once what the rule makes of it, as the live field does.
    // Presses the screen cannot answer before the page is live (the
    // password's show/hide, a link, a submit) wait for it, and the page's
    // code is started at once: the screen has been seen by then.
    const queue: Element[] = [];
    const typed = new Map<HTMLInputElement, string | boolean>();
    const checkable = (el: Element) =>
      el instanceof HTMLInputElement && (el.type === 'checkbox' || el.type === 'radio');
    const hold = (ev: Event) => {
      const t = ev.target as Element | null;
      if (!t || !root.contains(t)) return;
      if (ev.type === 'input' || ev.type === 'change' || (ev.type === 'click' && checkable(t))) {
        // the browser's own part (the character, the tick) is done as ever
        ev.stopImmediatePropagation();
        if (t instanceof HTMLInputElement && ev.type !== 'click') {
          const rule = Object.prototype.hasOwnProperty.call(rules, t.id) ? rules[t.id] : null;
          if (rule && !checkable(t)) {
            const ruled = rule(t.value);
            if (ruled !== t.value) t.value = ruled;
          }
          typed.set(t, checkable(t) ? t.checked : t.value);
        }
        return;
      }
      const hit = ev.type === 'submit' ? t : t.closest('a[href], button[type="button"]');
      if (!hit || !root.contains(hit)) return;
      ev.preventDefault();
      ev.stopImmediatePropagation();
      queue.push(hit);
      if (shown.wake) shown.wake();
    };
    const kinds = ['submit', 'click', 'input', 'change'];
    for (const k of kinds) document.addEventListener(k, hold, true);
    const shown: ShownFirstScreen = {
      lang,
      queue,
      typed,
      stop: () => {
        for (const k of kinds) document.removeEventListener(k, hold, true);
      },
      wake: null,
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
    // The address the page's code gives this screen (signed out, "/" is the
    // sign-in screen's), given with the screen, not when the code runs.
    if (path === '/') window.history.replaceState(window.history.state, '', '/login');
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
  // React has seen none of the user's input, so what it drew is still each
  // field's default (hydrating sets it from the state). A field that differs
  // from it was typed into after React last drew it; one that does not was
  // either left alone or put back by a drawing, and then what its input
  // events last said is what the user typed.
  const edits: [HTMLInputElement, 'value' | 'checked', string | boolean, string | boolean][] = [];
  for (const el of root.querySelectorAll('input')) {
    const prop = el.type === 'checkbox' || el.type === 'radio' ? 'checked' : 'value';
    const drawn = prop === 'checked' ? el.defaultChecked : el.defaultValue;
    const now = el[prop];
    const kept = shown.typed.get(el);
    const wanted = now !== drawn || kept === undefined ? now : kept;
    if (wanted !== drawn) edits.push([el, prop, drawn, wanted]);
  }
  for (const [el, prop, drawn, typed] of edits) handOver(el, prop, drawn, typed);
  // Each held form or link is done once: pressed again on the live page, it
  // would meet its busy button (a form) or the screen it already opened. A
  // button is pressed as often as it was, in order: the live page answers
  // each press (the show/hide of the password, pressed twice, hides it again).
  const done = new Set<Element>();
  for (const el of shown.queue) {
    if (!el.isConnected) continue;
    if (!(el instanceof HTMLButtonElement)) {
      if (done.has(el)) continue;
      done.add(el);
    }
    if (el instanceof HTMLFormElement) el.requestSubmit();
    else (el as HTMLElement).click();
  }
}
