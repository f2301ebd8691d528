#include "shell/automation_webkit.h"

#include <cstdio>
#include <string>

#include "base/identity.h"
#include "base/version.h"
#include "shell/webkit_log.h"

namespace zorv::shell {

namespace {

constexpr std::string_view kAutomationTarget = "zorvvpn_lib::shell";

struct Host {
  MainViewFn main_view;
};

// The driver asks for a browsing context once per session (new session, or
// a new window command); there is only ever the one main view to give.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  WebKitWebView* view = static_cast<Host*>(data)->main_view();
  if (!view) {
    WKLOG_ERROR(kAutomationTarget, "automation asked for the main web view before it exists");
    return nullptr;
  }
  WKLOG_INFO(kAutomationTarget, "automation session handed the main web view");
  return view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WKLOG_WARN(kAutomationTarget, "automation session {} started: the window is now driven by a WebDriver client",
             webkit_automation_session_get_id(session));
  // The driver reports these as the browser's name and version.
  unsigned v[3] = {0, 0, 0};
  std::string version(identity::kVersion);
  std::sscanf(version.c_str(), "%u.%u.%u", &v[0], &v[1], &v[2]);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(identity::kProductName).c_str());
  webkit_application_info_set_version(info, v[0], v[1], v[2]);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

}  // namespace

bool accept_automation(WebKitWebContext* ctx, const LaunchOptions& options, MainViewFn main_view) {
  if (!options.automation) {
    // A driver's environment alone (its inspector server variable) gets
    // nowhere: the context refuses every session.
    webkit_web_context_set_automation_allowed(ctx, FALSE);
    return false;
  }
  WKLOG_WARN(kAutomationTarget,
             "started with {}: the window accepts a WebDriver session and may be driven by automation",
             kAutomationFlag);
  webkit_web_context_set_automation_allowed(ctx, TRUE);
  // The host lives as long as the context it serves.
  auto* host = new Host{std::move(main_view)};
  g_signal_connect_data(
      ctx, "automation-started", G_CALLBACK(on_automation_started), host,
      [](gpointer d, GClosure*) { delete static_cast<Host*>(d); }, GConnectFlags(0));
  return webkit_web_context_is_automation_allowed(ctx);
}

}  // namespace zorv::shell
