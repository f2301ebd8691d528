import './styles.css';
import { shownFirstScreen } from './root/firstScreen';

// With the prerendered sign-in screen shown, the page's code is parsed and
// run only once that screen has gone out: started at once, the module (its
// parse and first run, the hydration) came before the screen's first paint
// and held it back. Two animation frames: with the window drawn without
// compositing, a frame asked for at once still came after the code. A window
// that gets no frames (hidden) starts the code after a bound. Without a
// prerendered screen there is nothing to show before the code: it starts at
// once. What the user does on the screen meanwhile is held and handed over;
// a press the held screen cannot answer starts the code at once.
const start = () => void import('./root/start');
const shown = shownFirstScreen();
if (shown) {
  let started = false;
  const once = () => {
    if (started) return;
    started = true;
    shown.wake = null;
    start();
  };
  shown.wake = once;
  requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(once, 0)));
  setTimeout(once, 250);
} else {
  start();
}
