import {
  disconnect,
  fetchProfile,
  isConnected,
  setLastDiagnosis,
  takeEvictedUserId,
  type LoginResp,
} from '../api/commands';
import { getSession } from '../session/store';

// Before a new session is stored: nothing of another account may stay in use.
// The account whose session the page ended last is known by its id; when that
// id is the new one, its running tunnel and its line state carry on. When it
// is another account, or when the page cannot tell (the session ended before
// the profile was read, or the page was reloaded since), a running tunnel is
// that account's: it is taken down and waited for, and the per-account state
// the session end leaves behind is dropped.
export async function leavePreviousAccount(newUserId: unknown): Promise<void> {
  const previous = takeEvictedUserId();
  const known = newUserId !== undefined && newUserId !== null;
  if (previous !== undefined && known && String(previous) === String(newUserId)) return;
  let connected = false;
  try {
    connected = (await isConnected()) === true;
  } catch {
    connected = false;
  }
  const s = getSession();
  if (connected) {
    s.setUserInitiatedDisconnect(true);
    try {
      await disconnect();
    } catch {
      // the next connect replaces the core either way
    }
  }
  s.setConnectedAt(null);
  s.setRescueTag(null);
  setLastDiagnosis(undefined);
}

export type SignInForm = { email: string; remember: boolean };

// The end of every sign-in on the login screen (password or e-mail code).
export async function completeSignIn(answer: LoginResp, form: SignInForm): Promise<void> {
  await leavePreviousAccount(answer.user_id);
  const s = getSession();
  s.setSession(answer.access_token, answer.refresh_token, null);
  if (form.remember) s.setSavedEmail(form.email.trim());
  else s.clearSavedEmail();
  try {
    const profile = await fetchProfile();
    // Only for the session it was read for.
    if (getSession().accessToken === answer.access_token) getSession().setUser(profile);
  } catch {
    // the home screen reads the profile again
  }
}

// The end of a registration: the new account's session, nothing else.
export async function completeRegistration(answer: LoginResp): Promise<void> {
  await leavePreviousAccount(answer.user_id);
  getSession().setSession(answer.access_token, answer.refresh_token, null);
}
