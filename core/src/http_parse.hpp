// Plain HTTP proxying, the part without I/O: request heads and body framing read
// from text (the inbound's parsers and their fuzz target use it alone).
#pragma once
#include "util.hpp"

namespace zc {

struct ForwardRequest {
  Target dest;
  std::string head;  // rewritten to origin form, our hop-by-hop headers removed
  std::string method;
  bool chunked = false;
  uint64_t length = 0;
  bool expect_continue = false;
  bool client_close = false;
  bool upgrade = false;
};

// Whether `s` starts with `p`, ASCII letters compared without case (header names).
bool starts_with_nocase(std::string_view s, std::string_view p);

// A host name that a client hands us: control characters (NUL above all, which ends the
// name early for the system resolver while the rules saw all of it) make it no name.
bool has_control_char(std::string_view s);

// Parses an absolute-form request head; nullopt when it is not one, or when its
// body length is unreadable (a bad or conflicting Content-Length). With
// chunked transfer coding, Content-Length is dropped from the forwarded head:
// the next hop must frame the body as we do, or requests would desync.

std::optional<ForwardRequest> parse_forward_request(const std::string& head);

// Body lengths as HTTP/1.1 frames them: a Content-Length value (digits only)
// and a chunk-size line (hex digits, then optional extensions). nullopt for
// anything else, or a value too large to be real.
std::optional<uint64_t> parse_content_length(std::string_view v);
std::optional<uint64_t> parse_chunk_size(std::string_view line);

}  // namespace zc
