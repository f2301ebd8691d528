import { expect, it } from 'vitest';
import { englishTable } from '../i18n';
import { A } from '../announcements/texts';
import { S } from './texts';

it('every text of these screens has an English row, except the per-site line', () => {
  const missing = [...Object.values(S), ...Object.values(A)].filter((k) => !englishTable.has(k));
  expect(missing).toEqual([S.siteLine]);
});
