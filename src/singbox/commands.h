#pragma once
namespace zorv::singbox {
// Registers the engine and probe commands and installs the engine's answers
// for the shell, the dispatcher and the control-plane client.
void register_commands();
// True when the real user id of the process is 0 ("Uid:" of /proc/self/status).
bool is_elevated();
bool is_elevated_from_status(const char* status_text);
}  // namespace zorv::singbox
