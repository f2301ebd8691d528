// The `transport` member of vless, vmess and trojan outbounds (the dialect's V2Ray
// transports), stacked between TCP/TLS and the protocol: TCP -> TLS -> transport -> protocol.
//
//   ws           WebSocket (own framing, client masking), early data in a header or the path
//   httpupgrade  an HTTP/1.1 Upgrade, then the bare connection
//   http         HTTP/2 over TLS (nghttp2); without TLS, one plain HTTP/1.1 request
//   grpc         the "gun" stream: Hunk messages on one HTTP/2 stream (/<service>/Tun)
//
// HTTP/2 connections are shared: the tunnels of one outbound that start on the same event
// loop open streams on one connection while it has room, so a new tunnel costs one
// HEADERS frame instead of a TCP and TLS handshake.
#pragma once
#include <functional>

#include "net.hpp"

namespace zc {

struct TlsClientConfig;

class Transport {
 public:
  virtual ~Transport() = default;
  // The connection to the server after TCP (and TLS when the outbound has it).
  using Dial = std::function<awaitable<StreamPtr>()>;
  // Turns a connection from `dial` into the transport's stream. HTTP/2 transports call
  // `dial` only when no shared connection of this event loop has room for a stream.
  virtual awaitable<StreamPtr> open(const Dial& dial) = 0;
  virtual const char* name() const = 0;
};

// Reads the `transport` member of an outbound: null when it is absent or empty, else the
// transport; an unknown type or a bad option is a ConfigError. `tls` is the outbound's TLS
// (null when it has none): HTTP/2 transports ask it for ALPN "h2". `server_host` is the
// Host the requests name when the options give none.
std::unique_ptr<Transport> parse_transport(const json& outbound, TlsClientConfig* tls, const std::string& server_host);

// The one call a protocol makes: the stream to write its request into, through the
// transport when there is one, else straight from `dial`.
awaitable<StreamPtr> open_transport(Transport* t, const Transport::Dial& dial);

struct ServerDialer;

// Shadowsocks' "v2ray-plugin" done in the core, as the dialect does: `plugin_opts` such as
// "mode=websocket;tls;host=cdn.example;path=/ss" put a WebSocket (over TLS with `tls`)
// under the shadowsocks stream. As the plugin does, connections are Mux.Cool
// sub-connections of websockets that carry `mux` of them at once (default 1) and are
// reused by the connections that follow (transport_mux.hpp); "mux=0" gives each
// connection a websocket of its own, without Mux.Cool (the server must say the same).
// `certRaw` adds a trusted certificate; other options of the plugin (loglevel...) change
// nothing on the wire and are ignored. An unknown mode or a bad mux is a ConfigError.
class V2rayPlugin {
 public:
  virtual ~V2rayPlugin() = default;
  virtual awaitable<StreamPtr> open(const ServerDialer& dialer) = 0;
};
std::unique_ptr<V2rayPlugin> parse_v2ray_plugin(const std::string& opts);

// The Sec-WebSocket-Accept a server must answer for a key (RFC 6455 section 4.2.2).
std::string ws_accept_for(const std::string& key);

}  // namespace zc
