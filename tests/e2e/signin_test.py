"""The real window against the mock control plane: the demo account is typed
into the login screen with real key events and the window reaches the home
screen, signed in with the profile the control plane gave; the home screen
counts the control plane's announcements and the settings screen lists its
devices."""
import json
import sys
import time

import e2elib

APP, MOCKCP, PKI, SHOTS = sys.argv[1:5]
run = e2elib.Run("zorv-e2e-signin-")
expect = run.expect
EMAIL, PASSWORD = e2elib.DEMO_EMAIL, e2elib.DEMO_PASSWORD

# The page says when its login form has the focus (only then do keys go in)
# and when the home screen is drawn; it waits for the screenshot before the
# driver goes on to close the window.
signals = e2elib.Signals(hold={"home"})
script = e2elib.page_script(signals, """
const record = () => (JSON.parse(localStorage.getItem('zorvvpn.auth') || '{}').state || {});
let field;
while (!(field = document.querySelector('#login-email'))) {
  if (Date.now() > deadline) return {error: 'no login form', path: location.pathname};
  await sleep(50);
}
field.focus();
await signal('ready');
while (!(location.pathname === '/' && document.querySelector('[data-screen="home"]') && record().user)) {
  if (Date.now() > deadline) {
    const box = document.querySelector('[data-testid="error"]');
    return {error: 'not signed in', path: location.pathname, shown: box ? box.textContent : null,
            typed: (document.querySelector('#login-email') || {}).value};
  }
  await sleep(100);
}
let badge;
while (!(badge = document.querySelector('[data-testid="badge"]')) && Date.now() < deadline) await sleep(100);
await sleep(1000);
await signal('home');
const s = record();
const result = {path: location.pathname, signedIn: !!s.accessToken, email: s.user.email, savedEmail: s.savedEmail,
                history: history.length, badge: badge ? badge.textContent : null};
document.querySelector('[data-testid="to-settings"]').click();
while (document.querySelectorAll('[data-testid="device-row"]').length === 0 && Date.now() < deadline) await sleep(100);
result.devices = [...document.querySelectorAll('[data-testid="device-row"] p:first-child')].map((p) => p.textContent);
return result;
""")

try:
    run.start_mockcp(MOCKCP, PKI)
    run.start_app(APP, script)

    expect(signals.wait("ready") is not None, "login form shown with the e-mail field focused")
    wid = run.window()
    if wid:
        run.xdo("windowfocus", "--sync", wid)
        time.sleep(0.3)
        run.xdo("type", "--delay", "40", EMAIL)
        run.xdo("key", "Tab")
        run.xdo("type", "--delay", "40", PASSWORD)
        run.shot(SHOTS, "e2e-signin-login.png")
        run.xdo("key", "Return")

    expect(signals.wait("home") is not None, "home screen drawn")
    run.shot(SHOTS, "e2e-signin-home.png")
    signals.release("home")

    result = run.app_result()
    expect(result is not None, "driver script finished")
    r = result or {}
    expect(r.get("path") == "/" and r.get("signedIn") is True, "signed in and on the home screen: %r" % r)
    expect(r.get("email") == EMAIL, "profile of the demo account stored")
    expect(r.get("savedEmail") == EMAIL, "the e-mail is remembered for the next sign-in")
    # one important and one unread normal announcement
    expect(r.get("badge") == "2", "the bell counts the control plane's announcements: %r" % r.get("badge"))
    expect(r.get("devices") == ["Demo desktop● 在线", "android"],
           "the settings screen lists the control plane's devices: %r" % r.get("devices"))

    requests = run.control_plane_requests()
    logins = [q for q in requests if q["method"] == "POST" and q["target"] == "/api/v1/auth/login"]
    expect(len(logins) == 1, "exactly one sign-in request reached the control plane (%d)" % len(logins))
    if logins:
        body = json.loads(logins[0]["body"])
        expect(body == {"email": EMAIL, "password": PASSWORD}, "the typed e-mail and password were sent: %r" % body)
    expect(any(q["method"] == "GET" and q["target"] == "/api/v1/user/me" and
               {k.lower(): v for k, v in q["headers"].items()}.get("authorization", "").startswith("Bearer at-")
               for q in requests),
           "the profile was read with the new session's token")
finally:
    signals.close()
    code = run.close()

sys.exit(code)
