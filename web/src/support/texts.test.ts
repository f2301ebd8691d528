import { expect, it } from 'vitest';
import { englishTable } from '../i18n';
import { BELL_TEXT } from '../announcements/texts';
import { CHECK_TEXT, PRIVACY_TEXT, SUPPORT_TEXT } from './texts';

it('every text of these screens has an English row, except the per-site line', () => {
  const tables = [CHECK_TEXT, SUPPORT_TEXT, PRIVACY_TEXT, BELL_TEXT];
  const missing = tables.flatMap((t) => Object.values(t)).filter((k) => !englishTable.has(k));
  expect(missing).toEqual([CHECK_TEXT.siteLine]);
});

// This platform has only the system-proxy mode: no advice may send the user to
// the enhanced mode, in either language; the screens agree on reconnecting.
it('no advice on this platform points to the enhanced mode', async () => {
  const { C } = await import('../home/connect/texts');
  const { FAQ_ENTRIES } = await import('../home/frame/FaqDialog');
  const advice = [CHECK_TEXT.verdictProxyBypass, C.noticeGuard, C.terminalHint, C.stageNoNode, ...FAQ_ENTRIES.flat()];
  for (const zh of advice) {
    expect(zh).not.toContain('增强模式');
    expect(englishTable.get(zh) ?? '').not.toMatch(/enhanced/i);
  }
});
