import { useTranslate } from '../i18n/useTranslate';
import { useScreenModel } from '../lib/screenModel';
import { Button } from '../ui/Button';
import { deviceFace, devicesPanel, type Device } from './devices';
import { ErrorLine, Panel } from './Panel';
import { SETTINGS_TEXT } from './texts';

function DeviceRow({ device, removing, onKick }: { device: Device; removing: boolean; onKick: () => void }) {
  const t = useTranslate();
  const face = deviceFace(device);
  return (
    <li className="flex items-center gap-3 py-2.5" data-testid="device-row">
      <span
        className="zorv-well flex h-8 w-8 shrink-0 items-center justify-center rounded-lg text-sm font-semibold text-slate-300"
        data-testid="platform-badge"
      >
        {face.badge}
      </span>
      <div className="min-w-0 flex-1">
        <p className="truncate text-sm text-slate-100">
          <span data-testid="device-name">{face.name}</span>
          {face.online && <span className="ml-2 text-xs text-emerald-400">{t(SETTINGS_TEXT.online)}</span>}
        </p>
        <p className="truncate text-xs text-slate-500" data-testid="device-detail">
          {face.detail}
        </p>
      </div>
      <Button look="tint" size="xs" className="shrink-0" disabled={removing} onClick={onKick}>
        {removing ? '...' : t(SETTINGS_TEXT.kick)}
      </Button>
    </li>
  );
}

export function DevicesPanel() {
  const t = useTranslate();
  const [{ devices, error, removing }, panel] = useScreenModel(devicesPanel, (m) => void m.load());
  return (
    <Panel caption={t(SETTINGS_TEXT.devices)} testId="panel-devices">
      <p className="mb-3 text-xs leading-relaxed text-slate-500">{t(SETTINGS_TEXT.devicesExplain)}</p>
      <ErrorLine text={error} testId="devices-error" />
      {devices === null ? (
        <p className="mt-3 text-sm text-slate-500">{t(SETTINGS_TEXT.loading)}</p>
      ) : devices.length === 0 ? (
        <p className="mt-3 text-sm text-slate-500" data-testid="no-devices">
          {t(SETTINGS_TEXT.noDevices)}
        </p>
      ) : (
        <ul className="mt-1 divide-y divide-white/5">
          {devices.map((d) => (
            <DeviceRow
              key={String(d.device_id)}
              device={d}
              removing={removing !== null && removing === d.device_id}
              onKick={() => void panel.kick(d.device_id)}
            />
          ))}
        </ul>
      )}
    </Panel>
  );
}
