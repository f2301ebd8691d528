// Everything the home screen does on a timer or a window event while it is
// shown: the start-up checks, the profile refresh, the session renewal, the N3
// upload, both watchdogs, the proxy-guard poll, the speed gauge, the clock and
// the tray. All of it starts when the screen opens and stops when it closes.
import { useEffect } from 'react';
import { isConnected, isTunPlatform, n3Upload, platform, renewSession } from '../api/commands';
import { n3UploadEnabled, n3UploadIntervalMinutes } from '../config/clientConfig';
import { openTrafficStream } from '../lines/controller';
import { getSession, useSession } from '../session/store';
import { onTrayCommand, setTrayRuntime } from '../tray/tray';
import {
  rt,
  showLocalPort,
  startConnectRuntime,
  stopConnectRuntime,
  traySetMethod,
  traySetMode,
  trayToggle,
} from './connect/actions';
import {
  CLOCK_TICK_MS,
  GUARD_FIRST_POLL_MS,
  GUARD_POLL_MS,
  N3_FIRST_UPLOAD_MS,
  PROFILE_REFRESH_MS,
  SESSION_RENEW_MS,
  pollProxyGuard,
  refreshProfile,
} from './runtime/periodic';
import { CONNECTION_WATCHDOG_MS, EGRESS_WATCHDOG_MS, connectionTurn, egressTurn } from './runtime/watchdogs';
import { getHome, resetHome, setHome, useHome } from './state';

export { refreshProfile };

function mountChecks(): void {
  platform().then(
    (p) => {
      if (rt.live) setHome({ platform: String(p) });
    },
    () => {},
  );
  isConnected()
    .then(
      (up) => {
        if (!rt.live) return;
        const s = getSession();
        if (up === true) {
          setHome({ connected: true });
          showLocalPort();
          if (s.connectedAt === null) s.setConnectedAt(Date.now());
        } else if (up === false && s.connectedAt !== null) {
          s.setConnectedAt(null);
        }
      },
      () => {},
    )
    .finally(() => {
      if (rt.live) setHome({ ready: true });
    });
}

function n3Run(): void {
  if (n3UploadEnabled()) n3Upload().catch(() => {});
}

export function useHomeRuntime(): void {
  const connected = useHome((s) => s.connected);
  const busy = useHome((s) => s.busy);
  const ready = useHome((s) => s.ready);
  const platformName = useHome((s) => s.platform);
  const backupMode = useHome((s) => s.backupMode);
  const uuid = useSession((s) => s.user?.uuid);
  const tunMode = useSession((s) => s.tunMode);
  const selectedTag = useSession((s) => s.selectedTag);

  // Open and close: state, mount-time calls and the timers that run throughout.
  useEffect(() => {
    resetHome();
    startConnectRuntime();
    mountChecks();
    void refreshProfile(false);
    const onFocus = () => void refreshProfile(true);
    window.addEventListener('focus', onFocus);
    const profile = setInterval(() => void refreshProfile(true), PROFILE_REFRESH_MS);
    const renewal = setInterval(() => void renewSession().catch(() => {}), SESSION_RENEW_MS);
    // The switch is read at every run, the interval once, at the first run:
    // at the time of opening, the client configuration of a cold start is
    // still on its way. The runs stay counted from the opening.
    const openedAt = Date.now();
    let n3Timer = setTimeout(() => {
      n3Run();
      const period = n3UploadIntervalMinutes() * 60_000;
      const tick = () => {
        n3Run();
        n3Timer = setTimeout(tick, period);
      };
      n3Timer = setTimeout(tick, period - ((Date.now() - openedAt) % period));
    }, N3_FIRST_UPLOAD_MS);
    return () => {
      window.removeEventListener('focus', onFocus);
      clearInterval(profile);
      clearInterval(renewal);
      clearTimeout(n3Timer);
      stopConnectRuntime();
      setTrayRuntime({ busy: false });
      // The next opening starts from the initial state, also in its first drawing.
      resetHome();
    };
  }, []);

  // The connection watchdog restarts its period when what it depends on changes.
  useEffect(() => {
    const t = setInterval(() => void connectionTurn(), CONNECTION_WATCHDOG_MS);
    return () => clearInterval(t);
  }, [connected, busy, uuid, platformName, tunMode]);

  useEffect(() => {
    if (!connected) return;
    const t = setInterval(() => void egressTurn(), EGRESS_WATCHDOG_MS);
    return () => clearInterval(t);
  }, [connected, busy, selectedTag, backupMode]);

  // Proxy guard: at once (a switch-on that failed shows without delay), 5 s
  // after the connection came up, then every 30 s from that moment.
  useEffect(() => {
    rt.lastGuardKey = '';
    if (!connected) return;
    let polling = true;
    const still = () => polling;
    void pollProxyGuard(still);
    const first = setTimeout(() => void pollProxyGuard(still), GUARD_FIRST_POLL_MS);
    const every = setInterval(() => void pollProxyGuard(still), GUARD_POLL_MS);
    return () => {
      polling = false;
      clearTimeout(first);
      clearInterval(every);
    };
  }, [connected]);

  // Speed gauge and clock, while connected.
  useEffect(() => {
    setHome({ currentSpeed: 0, peakSpeed: 0 });
    if (!connected) return;
    const stop = openTrafficStream((_up, down) => {
      const current = down / 1_048_576;
      setHome({ currentSpeed: current, peakSpeed: Math.max(getHome().peakSpeed, current) });
    });
    const clock = setInterval(() => setHome({ clock: Date.now() }), CLOCK_TICK_MS);
    return () => {
      stop();
      clearInterval(clock);
      setHome({ currentSpeed: 0, peakSpeed: 0 });
    };
  }, [connected]);

  useEffect(() => {
    setTrayRuntime({ connected, busy, tunSupported: isTunPlatform(platformName) });
  }, [connected, busy, platformName]);

  // Tray handlers only once the first connection check has answered.
  useEffect(() => {
    if (!ready) return;
    const off = [
      onTrayCommand('toggle', trayToggle),
      onTrayCommand('set-mode', traySetMode),
      onTrayCommand('set-method', traySetMethod),
    ];
    return () => off.forEach((f) => f());
  }, [ready]);
}
