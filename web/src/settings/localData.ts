// The local-data panel: what the sealed last-good configuration of this
// account holds, and its removal together with the saved credentials. Both
// show their failures exactly as the native side wrote them.
import { lkgcStatus, lkgcWipe } from '../api/commands';
import { translate } from '../i18n';
import { isPlainObject } from '../lib/storage';
import { screenModel, type ScreenModel } from '../lib/screenModel';
import { getSession } from '../session/store';
import { formatInstant, keyBackendText, rawFailureText } from './format';
import { SETTINGS_TEXT } from './texts';

export type LkgcStatus = {
  present?: unknown;
  node_count?: unknown;
  fetched_at?: unknown;
  last_successful_connection_at?: unknown;
  key_backend?: unknown;
  error?: unknown;
};

export interface LocalDataState {
  status: LkgcStatus | null;
  /** A status read that failed outright: no status, but the user learns why. */
  readError?: string;
  busy: boolean;
  result?: string;
}

/** The panel's lines: the last good configuration, the key's keeping, and a failure. */
export function localDataView({ status, readError }: Pick<LocalDataState, 'status' | 'readError'>) {
  const present = status?.present === true;
  return {
    lastGood:
      translate(SETTINGS_TEXT.lastGood) +
      ': ' +
      (present
        ? translate(
            SETTINGS_TEXT.lastGoodLine,
            status!.node_count,
            formatInstant(status!.fetched_at),
            formatInstant(status!.last_successful_connection_at),
          )
        : translate(SETTINGS_TEXT.noLastGood)),
    key: status ? translate(SETTINGS_TEXT.keyStorage, keyBackendText(status.key_backend)) : null,
    error: status && typeof status.error === 'string' && status.error !== '' ? status.error : readError,
  };
}

export interface LocalDataModel extends ScreenModel<LocalDataState> {
  /** Reads the status of this account's data. */
  read(userUuid: string): Promise<void>;
  /** Asks first (`ask` answers the question); nothing happens without an account. */
  wipe(userUuid: string | null, ask: (question: string) => boolean): Promise<void>;
}

export function localDataPanel(): LocalDataModel {
  const m = screenModel<LocalDataState>(() => ({ status: null, readError: undefined, busy: false, result: undefined }));
  const readInto = async (set: (p: Partial<LocalDataState>) => void, userUuid: string) => {
    const a = await lkgcStatus(userUuid);
    set({ status: isPlainObject(a) ? (a as LkgcStatus) : null, readError: undefined });
  };
  return {
    ...m,
    async read(userUuid) {
      const set = m.setterFor(m.scope());
      try {
        await readInto(set, userUuid);
      } catch (e) {
        set({ status: null, readError: rawFailureText(e) });
      }
    },
    async wipe(userUuid, ask) {
      if (!userUuid) return;
      if (!ask(translate(SETTINGS_TEXT.wipeConfirm))) return;
      const set = m.setterFor(m.scope());
      set({ busy: true, result: undefined });
      try {
        await lkgcWipe();
        getSession().clearSavedCredentials();
        await readInto(set, userUuid);
        set({ result: translate(SETTINGS_TEXT.wiped) });
      } catch (e) {
        set({ result: rawFailureText(e) });
      } finally {
        set({ busy: false });
      }
    },
  };
}
