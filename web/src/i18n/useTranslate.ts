import { translate, useLang } from '.';

// Screens take their texts through this hook so that a language or override
// change (a new context value) draws them again.
export function useTranslate(): typeof translate {
  useLang();
  return translate;
}
