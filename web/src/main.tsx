import './styles.css';
import { shownFirstScreen } from './root/firstScreen';

// The skeleton's script may have shown the prerendered sign-in screen.
// Parsing and running the page's code (some 0.2 s of the web process) would,
// started at once, come before that screen's first paint and hold it back.
// Drawn without compositing, the frame still came after the code when the
// code waited for one animation frame; it waits for the second, by when the
// first has gone out (or for a bound: a hidden window gets no frames). Without a prerendered screen there is nothing to show before the
// code, and it loads at once.
const start = () => void import('./root/start');
if (shownFirstScreen()) {
  let started = false;
  const once = () => {
    if (started) return;
    started = true;
    start();
  };
  requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(once, 0)));
  setTimeout(once, 250);
} else {
  start();
}
