#include <gtest/gtest.h>

#include "shell/acl.h"

using namespace zorv::shell;

TEST(Acl, GrantedSetForTheMainWindowOnly) {
  zorv::dispatch::CommandTable table;
  grant_plugin_commands(table);
  EXPECT_EQ(granted_command_count(table), 112u);
  const CallOrigin main{"main", true};
  struct Case {
    const char* cmd;
    bool allowed;
  } cases[] = {
      {"plugin:shell|open", true},
      {"plugin:event|listen", true},
      {"plugin:updater|check", true},
      {"plugin:process|restart", true},
      {"plugin:window|internal_toggle_maximize", true},
      {"plugin:window|close", false},
      {"plugin:window|hide", false},
      {"plugin:window|set_position", false},
      {"plugin:window|set_size", false},
      {"plugin:shell|execute", false},
      {"plugin:shell|spawn", false},
      {"plugin:shell|kill", false},
      {"plugin:shell|stdin_write", false},
      {"cmd_is_connected", true},
  };
  for (const auto& c : cases) EXPECT_EQ(check_plugin_command(table, c.cmd, main).allowed, c.allowed) << c.cmd;
  EXPECT_EQ(*check_plugin_command(table, "plugin:shell|open", main).scope_url_glob, "https://**");
  EXPECT_FALSE(check_plugin_command(table, "plugin:event|listen", {"other", true}).allowed);
  EXPECT_FALSE(check_plugin_command(table, "plugin:event|listen", {"main", false}).allowed);
  EXPECT_EQ(acl_refusal_text("plugin:shell|spawn"), "Command plugin:shell|spawn not allowed by ACL");
}

TEST(Acl, UrlGlob) {
  EXPECT_TRUE(glob_match("https://**", "https://www.zorvshield.example/dashboard#sso_code=1"));
  EXPECT_FALSE(glob_match("https://**", "http://x"));
  EXPECT_FALSE(glob_match("https://**", "file:///etc/passwd"));
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
}
