import { errorText } from '../api/errors';
import { translate } from '../i18n';

// A failure as the user sees it: the native text without a leading "Error:"
// (any case) and the blanks after it, trimmed; when nothing is left, the
// screen's own fall-back (a translation key). Server texts are returned as
// they came: they are shown as text, never as markup, and never translated.
export function stripErrorPrefix(text: string): string {
  return text.replace(/^error:\s*/i, '').trim();
}

export function failureText(failure: unknown, fallbackKey: string): string {
  return stripErrorPrefix(errorText(failure)) || translate(fallbackKey);
}

// The code fields keep at most six characters and drop everything that is
// not a decimal digit, in that order: a pasted "123 456" keeps "12345".
export function codeDigits(raw: string): string {
  return raw.slice(0, 6).replace(/[^0-9]/g, '');
}
