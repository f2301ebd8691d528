// Finding links in a server-given text. Only two forms become links: an
// https address, and the chat service's short link (which is given https).
// Everything else, "http://" addresses included, stays plain text.
import { TELEGRAM_LINK_PREFIX } from '../api/commands';

export type LinkPart = { text: string; href?: string };

// The short-link prefix is the host and "/" of the chat service's https links.
const SHORT_PREFIX = TELEGRAM_LINK_PREFIX.slice('https://'.length);
const escape = (s: string) => s.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
// A link ends at white space, angle brackets, quotes, CJK punctuation and
// ideographs, or full-width forms.
const BODY = `[^\\s<>"'\\u3000-\\u303F\\u4E00-\\u9FFF\\uFF00-\\uFFEF]`;
const LINK = new RegExp(`https://${BODY}+|(?<![A-Za-z0-9_])${escape(SHORT_PREFIX)}[A-Za-z0-9_+]${BODY}*`, 'g');
const TRAILING = /[.,;:!?)\]]+$/;

export function splitLinks(text: string): LinkPart[] {
  const src = typeof text === 'string' ? text : '';
  const parts: LinkPart[] = [];
  const re = new RegExp(LINK.source, 'g');
  let from = 0;
  for (let m = re.exec(src); m !== null; m = re.exec(src)) {
    const link = m[0].replace(TRAILING, '');
    if (m.index > from) parts.push({ text: src.slice(from, m.index) });
    parts.push({ text: link, href: link.startsWith('https://') ? link : 'https://' + link });
    from = m.index + link.length;
    re.lastIndex = from;
  }
  if (from < src.length) parts.push({ text: src.slice(from) });
  return parts;
}
