// The devices panel: the account's recently active devices, read once when
// the panel shows, and their removal. Removals may overlap; the row last
// pressed shows as busy until any removal ends.
import { kickDevice, listDevices } from '../api/commands';
import { translate } from '../i18n';
import { isPlainObject } from '../lib/storage';
import { screenModel, type ScreenModel } from '../lib/screenModel';
import { relativeTime, settingsErrorText } from './format';
import { SETTINGS_TEXT } from './texts';

export type Device = {
  device_id: unknown;
  device_name?: unknown;
  platform?: unknown;
  is_active?: unknown;
  last_seen_ip?: unknown;
  last_seen_at?: unknown;
};

export interface DevicesState {
  /** null until the list has been read. */
  devices: Device[] | null;
  error?: string;
  removing: unknown;
}

const text = (v: unknown) => (typeof v === 'string' ? v : '');

/** A device's row: its name, the line under it, and the letter on its badge. */
export function deviceFace(
  device: Device,
  now: number = Date.now(),
): { name: string; detail: string; badge: string; online: boolean } {
  const platform = text(device.platform);
  const name = text(device.device_name) || platform || translate(SETTINGS_TEXT.unknownDevice);
  let detail = platform;
  if (text(device.last_seen_ip) !== '') detail += ' · ' + text(device.last_seen_ip);
  detail += ' · ' + relativeTime(device.last_seen_at, now);
  return { name, detail, badge: platform === '' ? '?' : platform[0].toUpperCase(), online: device.is_active === true };
}

export interface DevicesModel extends ScreenModel<DevicesState> {
  load(): Promise<void>;
  kick(id: unknown): Promise<void>;
}

export function devicesPanel(): DevicesModel {
  const m = screenModel<DevicesState>(() => ({ devices: null, error: undefined, removing: null }));
  return {
    ...m,
    async load() {
      const set = m.setterFor(m.scope());
      set({ error: undefined });
      try {
        const a = await listDevices();
        const items = isPlainObject(a) && Array.isArray(a.items) ? a.items : [];
        set({ devices: items.filter(isPlainObject) as Device[] });
      } catch (e) {
        set({ error: settingsErrorText(e), devices: [] });
      }
    },
    async kick(id) {
      const scope = m.scope();
      const set = m.setterFor(scope);
      set({ removing: id, error: undefined });
      try {
        await kickDevice(id as string);
        if (m.live(scope)) set({ devices: (m.get().devices ?? []).filter((d) => d.device_id !== id) });
      } catch (e) {
        set({ error: settingsErrorText(e) });
      } finally {
        set({ removing: null });
      }
    },
  };
}
