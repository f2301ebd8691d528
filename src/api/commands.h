#pragma once
namespace zorv::api {
// Registers the sign-in, account, content, subscription and support commands.
void register_commands();
}  // namespace zorv::api
