import { create } from 'zustand';
import { createJSONStorage, persist, type StateStorage } from 'zustand/middleware';
import { secretSet } from '../native/native';
import { isPlainObject, readItem, removeItem, writeItem } from '../lib/storage';

export const AUTH_STORAGE_KEY = 'zorvvpn.auth';
export const AUTH_RECORD_VERSION = 0;
export const REFRESH_SECRET_NAME = 'refresh_token';
// Build-time setting; a stored apiBase from an earlier build still wins.
export const DEFAULT_API_BASE: string = import.meta.env.VITE_ZORV_API_BASE ?? 'https://api.zorvshield.example';

export type CloseAction = null | 'exit' | 'minimize';
export type UserProfile = Record<string, unknown> & { id?: unknown; uuid?: unknown };

export interface SessionFields {
  apiBase: string;
  accessToken: string | null;
  refreshToken: string | null;
  user: UserProfile | null;
  sessionExpired: boolean;
  sessionEvictedLimit: number | null;
  subscriptionUrl: string | null;
  selectedTag: string;
  tunMode: boolean;
  tunModeUserSet: boolean;
  tunGrandfathered: boolean;
  savedEmail: string;
  closeAction: CloseAction;
  connectedAt: number | null;
  globalMode: boolean;
  userInitiatedDisconnect: boolean;
  rescueTag: string | null;
}

export interface SessionActions {
  setSession(accessToken: string, refreshToken: string | null, user: UserProfile | null): void;
  setUser(user: UserProfile | null): void;
  clear(): void;
  expireSession(deviceLimit?: number | null): void;
  dismissSessionExpired(): void;
  setSubscriptionUrl(url: string | null): void;
  setSelectedTag(tag: string): void;
  setTunMode(on: boolean): void;
  applyPlatformTunDefault(platform: string): boolean;
  setSavedEmail(email: string): void;
  clearSavedEmail(): void;
  clearSavedCredentials(): void;
  setCloseAction(action: CloseAction): void;
  setConnectedAt(at: number | null): void;
  setGlobalMode(on: boolean): void;
  setUserInitiatedDisconnect(on: boolean): void;
  setRescueTag(tag: string | null): void;
}

export type SessionState = SessionFields & SessionActions;

// The persisted fields, in the order the stored record carries them.
export const PERSISTED_FIELDS = [
  'apiBase',
  'accessToken',
  'user',
  'subscriptionUrl',
  'selectedTag',
  'tunMode',
  'tunModeUserSet',
  'tunGrandfathered',
  'savedEmail',
  'closeAction',
  'connectedAt',
  'globalMode',
] as const satisfies readonly (keyof SessionFields)[];

export function initialFields(): SessionFields {
  return {
    apiBase: DEFAULT_API_BASE,
    accessToken: null,
    refreshToken: null,
    user: null,
    sessionExpired: false,
    sessionEvictedLimit: null,
    subscriptionUrl: null,
    selectedTag: 'auto',
    tunMode: false,
    tunModeUserSet: false,
    tunGrandfathered: false,
    savedEmail: '',
    closeAction: null,
    connectedAt: null,
    globalMode: false,
    userInitiatedDisconnect: false,
    rescueTag: null,
  };
}

// The durable copy of the refresh token lives in the native secret store,
// never in local storage. Fire and forget: the store keeps the token in memory.
export function saveRefreshSecret(token: string | null): void {
  secretSet(REFRESH_SECRET_NAME, token ?? '').catch((e) => {
    console.warn('[secrets] 存 refresh token 失败:', e);
  });
}

// A web view without usable local storage (none at all, or one that refuses
// writes) must not make the actions throw: the session then lives in memory
// only, and every change says so on the console.
const recordStorage: StateStorage = {
  getItem: (name) => readItem(name),
  setItem: (name, value) => {
    if (!writeItem(name, value)) console.warn('[session] 本地存储不可用，会话只保存在内存中');
  },
  removeItem: (name) => {
    removeItem(name);
  },
};

function persistedPart(s: SessionFields) {
  const out: Record<string, unknown> = {};
  for (const k of PERSISTED_FIELDS) out[k] = s[k];
  return out as Pick<SessionFields, (typeof PERSISTED_FIELDS)[number]>;
}

export const useSession = create<SessionState>()(
  persist(
    (set, get): SessionState => ({
      ...initialFields(),
      setSession(accessToken, refreshToken, user) {
        saveRefreshSecret(refreshToken);
        set({ accessToken, refreshToken, user, sessionExpired: false, sessionEvictedLimit: null });
      },
      setUser(user) {
        set({ user });
      },
      clear() {
        saveRefreshSecret(null);
        set({
          accessToken: null,
          refreshToken: null,
          user: null,
          subscriptionUrl: null,
          selectedTag: 'auto',
          sessionExpired: false,
          sessionEvictedLimit: null,
        });
      },
      expireSession(deviceLimit = null) {
        get().clear();
        set({ sessionExpired: true, sessionEvictedLimit: deviceLimit ?? null });
      },
      dismissSessionExpired() {
        set({ sessionExpired: false, sessionEvictedLimit: null });
      },
      setSubscriptionUrl(subscriptionUrl) {
        set({ subscriptionUrl });
      },
      setSelectedTag(selectedTag) {
        set({ selectedTag });
      },
      setTunMode(tunMode) {
        set({ tunMode, tunModeUserSet: true });
      },
      applyPlatformTunDefault(platform) {
        const s = get();
        if (s.tunGrandfathered || s.tunModeUserSet || s.tunMode || platform !== 'windows') return false;
        set({ tunMode: true });
        return true;
      },
      setSavedEmail(savedEmail) {
        set({ savedEmail });
      },
      clearSavedEmail() {
        set({ savedEmail: '' });
      },
      clearSavedCredentials() {
        saveRefreshSecret(null);
        set({ savedEmail: '', refreshToken: null });
      },
      setCloseAction(closeAction) {
        set({ closeAction });
      },
      setConnectedAt(connectedAt) {
        set({ connectedAt });
      },
      setGlobalMode(globalMode) {
        set({ globalMode });
      },
      setUserInitiatedDisconnect(userInitiatedDisconnect) {
        set({ userInitiatedDisconnect });
      },
      setRescueTag(rescueTag) {
        set({ rescueTag });
      },
    }),
    {
      name: AUTH_STORAGE_KEY,
      version: AUTH_RECORD_VERSION,
      storage: createJSONStorage(() => recordStorage),
      partialize: persistedPart,
      // Field by field: only the twelve persisted fields are taken over; any
      // non-empty stored state marks an install that predates the TUN default.
      merge(persisted: unknown, current: SessionState): SessionState {
        const next = { ...current };
        if (isPlainObject(persisted)) {
          for (const k of PERSISTED_FIELDS) {
            if (k in persisted) (next as Record<string, unknown>)[k] = persisted[k];
          }
          next.tunGrandfathered = Object.keys(persisted).length > 0;
        } else {
          next.tunGrandfathered = false;
        }
        return next;
      },
    },
  ),
);

export const sessionStore = useSession;
export const getSession = () => useSession.getState();
