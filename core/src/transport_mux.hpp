// Mux.Cool, client side: sub-connections multiplexed over main connections (for
// v2ray-plugin, its websockets), each sub-connection a Stream of its own.
//
// A main connection carries up to `concurrency` sub-connections at once; a sub-connection
// that ends frees its place, and the next one takes it instead of dialing, so a new
// tunnel costs one frame rather than a TCP, TLS and websocket handshake. Main connections
// left without sub-connections stay ready for a while (up to 64 per event loop, for 16 s),
// then close.
// The protocol has no flow control: a sub-connection whose reader falls behind holds its
// main connection's reading once it has a bounded backlog, as the protocol's own server
// does, so what a slow reader costs stays bounded.
//
// Threads: a main connection, its sub-connections and its pool belong to the event loop
// that opened it (one pool per loop and outbound).
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "net.hpp"

namespace zc {

struct MuxShared;

class MuxCool {
 public:
  // `what` names the main connections in log lines.
  MuxCool(size_t concurrency, std::string what);
  ~MuxCool();

  // The main connection, ready to carry frames (for v2ray-plugin: the websocket).
  using Dial = std::function<awaitable<StreamPtr>()>;
  // A sub-connection to `target` (the SOCKS-style address, port first, of a New frame) on
  // a main connection of this event loop that has room, else on a new one from `dial`.
  awaitable<StreamPtr> open(std::string target, const Dial& dial);

 private:
  std::shared_ptr<MuxShared> sh_;
};

}  // namespace zc
