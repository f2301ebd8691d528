/// <reference types="vite/client" />
interface ImportMetaEnv {
  readonly VITE_ZORV_API_BASE?: string;
}
interface ImportMetaEnv {
  readonly VITE_ZORV_SITE_BASE?: string;
  readonly VITE_ZORV_DOWNLOAD_BASE?: string;
  readonly VITE_ZORV_SUPPORT_EMAIL?: string;
  readonly VITE_ZORV_TELEGRAM_URL?: string;
  readonly VITE_ZORV_COMMUNITY_URL?: string;
  readonly VITE_ZORV_DELAY_PROBE_URL?: string;
}
