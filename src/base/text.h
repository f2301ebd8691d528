#pragma once
#include <string>
#include <string_view>

namespace zorv::text {

// Unicode White_Space (ASCII blanks, NEL, NBSP, the U+2000 block, line and
// paragraph separators, U+202F, U+205F, U+3000, U+1680) on UTF-8 text.
std::string_view trim_ws(std::string_view s);
bool contains_ws(std::string_view s);
std::string_view trim_trailing_slashes(std::string_view s);

// Scheme "https", a non-empty host, an optional valid port: the shape of a
// usable absolute https URL.
bool is_https_url_with_host(std::string_view s);

// The bytes as UTF-8 text: every invalid sequence (overlong, surrogate, cut
// short) becomes U+FFFD, one per maximal broken prefix.
std::string lossy_utf8(std::string_view bytes);
bool valid_utf8(std::string_view bytes);

std::string to_lower_ascii(std::string_view s);
std::string percent_encode_segment(std::string_view s);

}  // namespace zorv::text
