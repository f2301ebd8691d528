#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace zorv::text {

// Unicode White_Space (ASCII blanks, NEL, NBSP, the U+2000 block, line and
// paragraph separators, U+202F, U+205F, U+3000, U+1680) on UTF-8 text.
std::string_view trim_ws(std::string_view s);
bool contains_ws(std::string_view s);
std::string_view trim_trailing_slashes(std::string_view s);

// Starts with "https://" exactly as written (lower case): the one test of
// "is this an https address" before any further check of its shape.
bool is_https(std::string_view s);

// The bytes as UTF-8 text: every invalid sequence (overlong, surrogate, cut
// short) becomes U+FFFD, one per maximal broken prefix.
std::string lossy_utf8(std::string_view bytes);
bool valid_utf8(std::string_view bytes);

// Decodes one code point at `pos`; returns its byte length, or 0 for an
// ill-formed sequence (overlong, surrogate, beyond U+10FFFF, cut short).
std::size_t decode_utf8(std::string_view s, std::size_t pos, char32_t& cp);

// The text in double quotes with \" \\ \t \r \n \0 escaped and characters that
// do not print as \u{hex}; printable non-ASCII characters stay as they are.
// Ill-formed bytes show as \u{fffd}, so the result is always valid text.
std::string debug_quote(std::string_view s);

std::string to_lower_ascii(std::string_view s);
std::string percent_encode_segment(std::string_view s);

}  // namespace zorv::text
