import { StrictMode, useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import './styles.css';
import connectOn from './assets/connect-on.png';
import connectOff from './assets/connect-off.png';
import { invoke } from './bridge';

function failureText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e && typeof e === 'object' && typeof (e as { message?: unknown }).message === 'string') {
    return (e as { message: string }).message;
  }
  return String(e);
}

function App() {
  const [platform, setPlatform] = useState('');
  const [on, setOn] = useState(false);
  useEffect(() => {
    invoke<string>('cmd_platform').then(
      (p) => setPlatform(String(p)),
      (e) => setPlatform(failureText(e)),
    );
  }, []);
  return (
    <div className="relative flex h-full flex-col items-center justify-center gap-6">
      <div className="zorv-ambient" />
      <h1 className="relative text-2xl font-semibold">ZorvVpn</h1>
      <button type="button" className="relative" onClick={() => setOn(!on)}>
        <img src={on ? connectOn : connectOff} width={168} height={168} alt="" />
      </button>
      <p className="relative text-sm">
        <span className="zorv-label">platform </span>
        <span id="platform">{platform}</span>
      </p>
    </div>
  );
}

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
