#pragma once
// The account side of the mock control plane: sign-in (with two-factor codes,
// unverified e-mail and device limits), session renewal, security, profile,
// devices, content, client configuration, support (with a rate limit),
// diagnosis, events and the subscription.
#include <string>

#include "mock.h"

namespace mockcp {

struct AccountOptions {
  // The client configuration served by "/api/v1/client/config" and inside the
  // sign-in answer; "@self@" is replaced by the listener's base.
  std::string client_config =
      R"({"z_last":true,"a_first":"x","bootstrap_endpoints":["@self@"],"bootstrap_scope":"public","entry_reprobe_minutes":10})";
  // The configuration served under "/sub/"; empty for the built-in one with
  // its two shadowsocks lines "hk-1" on 127.0.0.1:18620 and "hk-2" on :18621.
  std::string subscription;
  // Support messages answered before the rate limit sets in (per listener).
  int support_messages_before_limit = 2;
};

// Users: "demo@zorv.test" and "2fa@zorv.test" (code "123456") with password
// "demo-pass"; "new@zorv.test" is not verified (verification code "000000");
// "full@zorv.test" is at its device limit of 3.
void install_account(Server& server, const std::string& listener, AccountOptions opts = {});

}  // namespace mockcp
