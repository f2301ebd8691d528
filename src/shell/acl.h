#pragma once
// The window's permission set: which shell plug-in commands the page may call.
#include <optional>
#include <string>
#include <string_view>

namespace zorv::shell {

struct CallOrigin {
  std::string window_label;  // "main"
  bool local = false;        // the page came from the embedded assets
};

struct AclDecision {
  bool allowed = false;
  std::optional<std::string> scope_url_glob;  // "https://**" for shell open
};

// Commands not starting with "plugin:" are application commands and always pass.
AclDecision check_plugin_command(std::string_view command, const CallOrigin& origin);
std::string acl_refusal_text(std::string_view command);
size_t granted_command_count();

// Glob match where "**" spans anything and "*" anything but "/".
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace zorv::shell
