#pragma once
namespace zorv::shell {
// Starts the application and hands the main thread to the event loop; never returns.
[[noreturn]] void run();
}  // namespace zorv::shell
