// vless's vision flow on a connection: the stream that pads the first packets, takes the
// server's padding off, and hands both directions to the connection under the outer TLS
// once each side has said so (see vision.hpp).
#pragma once
#include <array>

#include "tls.hpp"

namespace zc {

// Readies a vless line's TLS settings for the flow, or throws ConfigError with the reason
// the line cannot carry it. The flow needs the outer TLS's record boundaries and the
// connection under it, which only our own TLS 1.3 client hands over: a line with plain
// TLS gets that client too, with chrome's hello unless `utls` names another.
void vision_prepare(TlsClientConfig& tls, bool has_transport, const std::string& where);

// The vless request `header` (version, user id, no add-ons yet, command, address) is
// rewritten to name the flow; `tls` is what tls_connect made of a config vision_prepare
// readied.
StreamPtr vision_stream(StreamPtr tls, const std::array<uint8_t, 16>& uuid, const std::string& header);

}  // namespace zc
