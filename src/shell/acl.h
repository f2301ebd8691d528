#pragma once
// The window's permission set: which shell plug-in commands the page may call.
// The grants are a column of the one command table, beside each command's
// implementation, so a grant without an implementation (or the reverse) shows.
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/dispatcher.h"

namespace zorv::shell {

struct CallOrigin {
  std::string window_label;  // "main"
  bool local = false;        // the page came from the embedded assets
};

struct AclDecision {
  bool allowed = false;
  std::optional<std::string> scope_url_glob;  // "https://**" for shell open
};

// Adds the window's grant to the row of every plug-in command it grants.
void grant_plugin_commands(dispatch::CommandTable& table);

// Commands not starting with "plugin:" are application commands and always pass.
AclDecision check_plugin_command(const dispatch::CommandTable& table, std::string_view command,
                                 const CallOrigin& origin);
std::string acl_refusal_text(std::string_view command);
size_t granted_command_count(const dispatch::CommandTable& table);

// Glob match where "**" spans anything and "*" anything but "/".
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace zorv::shell
