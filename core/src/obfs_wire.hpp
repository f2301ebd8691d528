// The wire of the simple-obfs plugin of shadowsocks ("obfs-local"), done in the core: the connection
// to the server is dressed as an HTTP upgrade (a GET whose body is the first payload,
// answered by "101 Switching Protocols", then raw bytes) or as TLS (the first payload in
// a ClientHello's session ticket, the answer after a ServerHello and ChangeCipherSpec,
// then application-data records each way).
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "util.hpp"

namespace zc {

struct ObfsConfig {
  bool tls = false;
  std::string host;       // obfs-host: the name the disguise shows
  std::string uri = "/";  // obfs-uri (HTTP)
  uint16_t port = 0;      // the server's port, part of the HTTP Host header

  // The plugin and its "k=v;k=v" options; nullopt when the plugin is not obfs-local.
  // Throws ConfigError for options it cannot run.
  static std::optional<ObfsConfig> parse(const std::string& plugin, const std::string& opts, const std::string& server,
                                         uint16_t port);
};

// What the client sends: the HTTP request head in front of the first payload; the hello
// of a TLS 1.2 client as the plugin sends it, the first payload as its session ticket;
// application-data records carrying p[0..n).
std::string obfs_http_request(const ObfsConfig& c, size_t content_length);
std::string obfs_client_hello(const std::string& host, const char* ticket, size_t n);
void obfs_append_records(std::string& out, const char* p, size_t n);

// Pure parsers of what the server sends back (consumed 0: more bytes needed).
struct ObfsParse {
  size_t consumed = 0;
  std::string error;
};
// The HTTP answer's head, up to and with its empty line.
ObfsParse obfs_http_answer(std::string_view in);
// The ServerHello and ChangeCipherSpec records in front of the TLS answer's data.
ObfsParse obfs_tls_server_hello(std::string_view in);
// A data record's header: its payload length in `len` (first: the record right after the
// hello, which comes as a handshake record).
ObfsParse obfs_tls_record(std::string_view in, bool first, size_t& len);

}  // namespace zc
