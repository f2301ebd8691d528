// The right-hand column beside the connect panel: live speed and plan time left.
import { useTranslate } from '../../i18n/useTranslate';
import { useSession } from '../../session/store';
import { CellBar } from '../../ui/CellBar';
import { PanelScrews } from '../../ui/PanelScrews';
import { SpeedGauge } from '../../ui/SpeedGauge';
import { useHome } from '../state';
import { connectedSeconds } from '../connect/rules';
import { planView, speedView } from './account';
import { H } from './texts';

export function SpeedPanel() {
  const t = useTranslate();
  const user = useSession((s) => s.user);
  const connectedAt = useSession((s) => s.connectedAt);
  const connected = useHome((s) => s.connected);
  const currentSpeed = useHome((s) => s.currentSpeed);
  const peakSpeed = useHome((s) => s.peakSpeed);
  const clock = useHome((s) => s.clock);
  const v = speedView(
    { connected, currentSpeed, peakSpeed, seconds: connectedSeconds(connected, connectedAt, clock) },
    user,
  );
  const rows: [string, string, string][] = [
    ['down', t(H.rowDown), `${v.down} MB/s`],
    ['peak', t(H.rowPeak), `${v.peak} MB/s`],
    ['used', t(H.rowUsed), v.used],
    ['connected', t(H.rowConnected), v.duration],
  ];
  return (
    <section className="zorv-panel p-5" data-testid="speed-panel">
      <PanelScrews />
      <div className="zorv-label">{t(H.liveSpeed)}</div>
      <div className="mt-2 flex items-center gap-5">
        <SpeedGauge value={v.gaugeValue} max={v.gaugeMax} size={134} />
        <dl className="min-w-0 flex-1 space-y-1.5 font-mono text-xs">
          {rows.map(([id, label, value]) => (
            <div key={id} className="flex justify-between gap-3" data-row={id}>
              <dt className="text-slate-500">{label}</dt>
              <dd className="tabular-nums text-slate-200">{value}</dd>
            </div>
          ))}
        </dl>
      </div>
    </section>
  );
}

export function PlanPanel() {
  const t = useTranslate();
  const user = useSession((s) => s.user);
  // Drawn again with each tick of the screen's clock; whole days need no finer time.
  useHome((s) => s.clock);
  const v = planView(user, Date.now());
  return (
    <section className="zorv-panel p-5" data-testid="plan-panel">
      <PanelScrews />
      <div className="flex items-center justify-between gap-3">
        <div className="zorv-label">{t(H.planTitle)}</div>
        {v.days !== null && (
          <div className="text-sm font-semibold text-emerald-300" data-testid="days-left">
            {t(H.daysLeft, v.days)}
          </div>
        )}
      </div>
      <div className="mt-3">
        <CellBar lit={v.lit} total={6} />
      </div>
      <div className="mt-3 text-xs text-slate-400" data-testid="plan-foot">
        {v.foot}
      </div>
    </section>
  );
}
