// @vitest-environment jsdom
import { act, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeEach, expect, it } from 'vitest';
import { useEscape } from './useEscape';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
beforeEach(() => {
  host = document.createElement('div');
  document.body.appendChild(host);
});
afterEach(() => host.remove());

function Dialog({ name }: { name: string }) {
  const [open, setOpen] = useState(true);
  useEscape(open, () => setOpen(false));
  return open ? <div data-name={name} /> : null;
}

const open = () => [...host.querySelectorAll('[data-name]')].map((e) => e.getAttribute('data-name'));
const press = (key: string) => act(async () => void window.dispatchEvent(new KeyboardEvent('keydown', { key })));

it('closes the topmost dialog only, one per press, and ignores other keys', async () => {
  const root = createRoot(host);
  await act(async () =>
    root.render(
      <>
        <Dialog key="check" name="check" />
      </>,
    ),
  );
  // the second is opened from the first, later
  await act(async () =>
    root.render(
      <>
        <Dialog key="check" name="check" />
        <Dialog key="support" name="support" />
      </>,
    ),
  );
  expect(open()).toEqual(['check', 'support']);
  await press('Enter');
  expect(open()).toEqual(['check', 'support']);
  await press('Escape');
  expect(open()).toEqual(['check']);
  await press('Escape');
  expect(open()).toEqual([]);
  await press('Escape');
  expect(open()).toEqual([]);
  await act(async () => root.unmount());
});
