// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { splitLinks } from './links';
import {
  READ_MARKS_KEY,
  announcementDate,
  badgeText,
  isUnread,
  loadReadMarks,
  readItems,
  saveReadMarks,
} from './marks';

describe('splitLinks', () => {
  it.each([
    ['plain text', '没有链接', [{ text: '没有链接' }]],
    [
      'an https link ended by a full-width full stop',
      '新地址 https://zorv.example/new。请收藏',
      [
        { text: '新地址 ' },
        { text: 'https://zorv.example/new', href: 'https://zorv.example/new' },
        { text: '。请收藏' },
      ],
    ],
    [
      'a short link at the end, trailing full stop dropped',
      'Join t.me/zorv_group.',
      [{ text: 'Join ' }, { text: 't.me/zorv_group', href: 'https://t.me/zorv_group' }, { text: '.' }],
    ],
    ['a short link right after a letter', 'abct.me/x', [{ text: 'abct.me/x' }]],
    [
      'http:// is not a link, the short link inside is',
      'old http://t.me/old here',
      [{ text: 'old http://' }, { text: 't.me/old', href: 'https://t.me/old' }, { text: ' here' }],
    ],
    ['http:// on its own stays text', 'see http://zorv.example/a', [{ text: 'see http://zorv.example/a' }]],
    [
      'trailing punctuation run, then a Chinese character',
      '(见 https://a.example/x?y=1).好',
      [{ text: '(见 ' }, { text: 'https://a.example/x?y=1', href: 'https://a.example/x?y=1' }, { text: ').好' }],
    ],
    [
      'quotes and angle brackets end a link',
      '<a href="https://a.example/">x</a>',
      [{ text: '<a href="' }, { text: 'https://a.example/', href: 'https://a.example/' }, { text: '">x</a>' }],
    ],
    [
      'two links',
      'https://a.example, t.me/+inviteX',
      [
        { text: 'https://a.example', href: 'https://a.example' },
        { text: ', ' },
        { text: 't.me/+inviteX', href: 'https://t.me/+inviteX' },
      ],
    ],
    ['a short link needs a name', 't.me/ nothing', [{ text: 't.me/ nothing' }]],
    ['empty', '', []],
  ])('%s', (_name, text, parts) => {
    expect(splitLinks(text)).toEqual(parts);
  });

  it('never gives a link that is not https', () => {
    const parts = splitLinks('javascript:alert(1) data:text/html,x file:///etc/passwd t.me/a https://b.example');
    expect(parts.filter((p) => p.href).every((p) => p.href!.startsWith('https://'))).toBe(true);
  });
});

describe('read marks', () => {
  beforeEach(() => localStorage.clear());

  it.each([
    ['nothing stored', null, []],
    ['numbers and a text', '[3,"4",5]', [3, 5]],
    ['not JSON', 'not json', []],
    ['an object', '{"3":true}', []],
    ['a number', '7', []],
  ])('%s', (_name, stored, marks) => {
    if (stored !== null) localStorage.setItem(READ_MARKS_KEY, stored);
    expect([...loadReadMarks()]).toEqual(marks);
  });

  it('writes the ids in marking order', () => {
    saveReadMarks(new Set([9, 2, 5]));
    expect(localStorage.getItem(READ_MARKS_KEY)).toBe('[9,2,5]');
  });

  it('ignores storage that throws', () => {
    const get = vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    const set = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('full');
    });
    expect([...loadReadMarks()]).toEqual([]);
    expect(() => saveReadMarks(new Set([1]))).not.toThrow();
    get.mockRestore();
    set.mockRestore();
  });
});

describe('items and counts', () => {
  it('keeps objects of a known level, texts as given', () => {
    const items = readItems({
      items: [
        { id: 1, level: 'important', title: '<b>t</b>', content: 'c', created_at: 'x' },
        { id: 2, level: 'urgent', title: 'x', content: 'y' },
        { id: 3, level: 'normal', title: 5, content: null },
        null,
        'text',
      ],
    });
    expect(items.map((a) => [a.id, a.level, a.title, a.content])).toEqual([
      [1, 'important', '<b>t</b>', 'c'],
      [3, 'normal', '', ''],
    ]);
  });

  it.each([[null], [{}], [{ items: 'x' }], [{ items: {} }]])('%o gives no items', (answer) => {
    expect(readItems(answer)).toEqual([]);
  });

  it('only normal announcements can be unread', () => {
    const marks = new Set([2]);
    expect(isUnread({ id: 1, level: 'important', title: '', content: '', created_at: null }, marks)).toBe(false);
    expect(isUnread({ id: 2, level: 'normal', title: '', content: '', created_at: null }, marks)).toBe(false);
    expect(isUnread({ id: 3, level: 'normal', title: '', content: '', created_at: null }, marks)).toBe(true);
  });

  it.each([
    [1, '1'],
    [9, '9'],
    [10, '9+'],
    [12, '9+'],
  ])('badge of %i is %s', (n, text) => {
    expect(badgeText(n)).toBe(text);
  });

  it('dates read month, day, hour and minute, two digits each', () => {
    const d = new Date(2026, 2, 5, 7, 4);
    expect(announcementDate(d.toISOString())).toBe('03/05 07:04');
    expect(announcementDate(d.getTime() / 1000)).toBe('03/05 07:04');
    expect(announcementDate('later')).toBe('');
    expect(announcementDate(undefined)).toBe('');
  });
});
