// @vitest-environment jsdom
import { act, useLayoutEffect } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeEach, expect, it } from 'vitest';
import { later } from './later';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
beforeEach(() => {
  host = document.createElement('div');
  document.body.appendChild(host);
});
afterEach(() => host.remove());

function Screen({ text }: { text: string }) {
  return <p>{text}</p>;
}

// A chunk that comes (or fails) when the test says so, counting its fetches.
function chunk() {
  const c = { fetches: 0, come: () => {}, fail: () => {} };
  const load = () => {
    c.fetches++;
    return new Promise<typeof Screen>((resolve, reject) => {
      c.come = () => resolve(Screen);
      c.fail = () => reject(new Error('no chunk'));
    });
  };
  return { c, load };
}

const settle = () => act(async () => {});

it('draws nothing until the chunk has come, then the component, fetching once', async () => {
  const { c, load } = chunk();
  const Lazy = later(load);
  const root = createRoot(host);
  await act(async () => root.render(<Lazy text="home" />));
  expect(host.innerHTML).toBe('');
  c.come();
  await settle();
  expect(host.innerHTML).toBe('<p>home</p>');
  await act(async () => root.render(<Lazy text="again" />));
  expect(host.innerHTML).toBe('<p>again</p>');
  expect(c.fetches).toBe(1);
  root.unmount();
});

it('preloaded, the component draws at its first render; preload and showing share one fetch', async () => {
  const { c, load } = chunk();
  const Lazy = later(load);
  const preloaded = Lazy.preload();
  const second = Lazy.preload();
  c.come();
  await preloaded;
  await second;
  const root = createRoot(host);
  // no effect, no settling: the first render itself
  act(() => root.render(<Lazy text="home" />));
  expect(host.innerHTML).toBe('<p>home</p>');
  expect(c.fetches).toBe(1);
  root.unmount();
});

it('a failed preload resolves and the next showing fetches again', async () => {
  const { c, load } = chunk();
  const Lazy = later(load);
  const preloaded = Lazy.preload();
  c.fail();
  await expect(preloaded).resolves.toBeUndefined();
  const root = createRoot(host);
  await act(async () => root.render(<Lazy text="home" />));
  expect(host.innerHTML).toBe('');
  expect(c.fetches).toBe(2);
  c.come();
  await settle();
  expect(host.innerHTML).toBe('<p>home</p>');
  root.unmount();
});

it('a chunk that comes between the first render and its effect is drawn', async () => {
  // A fetch that has come by the time it is asked for: started by a preload in
  // a layout effect, it is there once the component's own effect runs, as when
  // a preload's fetch ends between React's commit and its passive effects.
  let fetches = 0;
  const load = () => {
    fetches++;
    return {
      then: (ok: (c: typeof Screen) => unknown) => Promise.resolve(ok(Screen)),
    } as unknown as Promise<typeof Screen>;
  };
  const Lazy = later(load);
  function Preload() {
    useLayoutEffect(() => void Lazy.preload(), []);
    return null;
  }
  const root = createRoot(host);
  await act(async () =>
    root.render(
      <>
        <Lazy text="home" />
        <Preload />
      </>,
    ),
  );
  expect(host.innerHTML).toBe('<p>home</p>');
  expect(fetches).toBe(1);
  root.unmount();
});
