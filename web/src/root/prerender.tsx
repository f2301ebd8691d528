// Build time only (the page build's prerender step, and the tests): renders
// the sign-in screen from the page's own tree into the markup and inline
// script the page skeleton carries (see firstScreen.ts).
import { renderToString } from 'react-dom/server';
import { MemoryRouter } from 'react-router';
import { resetClientConfig } from '../config/clientConfig';
import { applyLang, LANG_KEY, loadTranslationState, probeTranslationKeys, SERVER_STRINGS_KEY } from '../i18n';
import { AUTH_RECORD_VERSION, AUTH_STORAGE_KEY, initialFields, useSession } from '../session/store';
import { LOGIN_FIELD_RULES } from '../signin/LoginScreen';
import { chooseFirstScreen, FIRST_SCREEN_GLOBAL, type ChooserConfig, type FieldRules, type Lang } from './firstScreen';
import { pageTree } from './page';

export const FIRST_SCREEN_LANGS: readonly Lang[] = ['zh', 'en'];
export const TEMPLATE_PREFIX = 'zorv-first-';
const EMAIL_MARKER = 'data-saved-email';
// Stands for the saved address while rendering: the chooser puts the real one
// where it stood. It cannot be typed into the field (no e-mail address has it).
const EMAIL_STAND_IN = 'saved e-mail \u0001';

// The page's first render for a signed-out start on the sign-in screen: the
// given language, no text overrides, the given saved address, the built-in
// client configuration (the stored one arrives later, from the shell).
export function renderFirstScreen(lang: Lang, savedEmail: string, keys?: Set<string>): string {
  loadTranslationState();
  applyLang(lang);
  resetClientConfig();
  useSession.setState({ ...initialFields(), savedEmail });
  probeTranslationKeys(keys ? (k) => keys.add(k) : null);
  try {
    return renderToString(pageTree((page) => <MemoryRouter initialEntries={['/login']}>{page}</MemoryRouter>));
  } finally {
    probeTranslationKeys(null);
  }
}

function escapeAttr(v: string): string {
  return v
    .replace(/&/g, '&amp;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#x27;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;');
}

// One language's template: the screen with the saved address's place marked.
export function firstScreenTemplate(lang: Lang, keys: Set<string>): string {
  const html = renderFirstScreen(lang, EMAIL_STAND_IN, keys);
  const stand = ` value="${escapeAttr(EMAIL_STAND_IN)}"`;
  const parts = html.split(stand);
  if (parts.length !== 2) throw new Error(`prerender: the saved e-mail shows ${parts.length - 1} times, not once`);
  return parts.join(` ${EMAIL_MARKER}=""`);
}

// The screen's field rules as the chooser's script takes them: the live
// fields' own functions, written out (each is self-contained).
function fieldRulesSource(rules: FieldRules): string {
  const entries = Object.entries(rules).map(([id, rule]) => `${JSON.stringify(id)}: ${rule.toString()}`);
  return `{${entries.join(', ')}}`;
}

// The fragment the build puts after the page's root: the templates and the
// script that chooses one of them.
export function firstScreenFragment(): { html: string; script: string } {
  const keys = {} as Record<Lang, string[]>;
  let html = '';
  for (const lang of FIRST_SCREEN_LANGS) {
    const used = new Set<string>();
    const markup = firstScreenTemplate(lang, used);
    if (markup.includes('</template')) throw new Error('prerender: the screen closes its template');
    keys[lang] = [...used].sort();
    html += `<template id="${TEMPLATE_PREFIX}${lang}">${markup}</template>`;
  }
  const config: ChooserConfig = {
    langKey: LANG_KEY,
    authKey: AUTH_STORAGE_KEY,
    authVersion: AUTH_RECORD_VERSION,
    stringsKey: SERVER_STRINGS_KEY,
    keys,
    templatePrefix: TEMPLATE_PREFIX,
    emailMarker: EMAIL_MARKER,
    global: FIRST_SCREEN_GLOBAL,
  };
  const script = `(${chooseFirstScreen.toString()})(${JSON.stringify(config).replace(/</g, '\\u003c')}, ${fieldRulesSource(LOGIN_FIELD_RULES)});`;
  if (script.includes('</script')) throw new Error('prerender: the chooser closes its script');
  return { html, script };
}
