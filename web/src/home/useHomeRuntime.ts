// Placeholder until the home screen's timers land: resets the screen state
// on mount.
import { useEffect } from 'react';
import { resetHome } from './state';

export function useHomeRuntime(): void {
  useEffect(() => {
    resetHome();
  }, []);
}

/** The profile refresh that the account panel's buttons run. */
export async function refreshProfile(_silent = false): Promise<void> {}
