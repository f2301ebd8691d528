#pragma once
// Work for the shell's event loop (the default GLib main context).
#include <functional>

namespace zorv::shell {

// Queues `fn` to run on the event loop, always later and never inside the
// caller, even when the caller is already on the loop's thread: a window or
// exit request made by a command must run after the command has answered.
// Requests run in the order they were queued.
void post_main(std::function<void()> fn);

// Whether the caller is the thread that runs the event loop right now.
bool on_main_thread();

}  // namespace zorv::shell
