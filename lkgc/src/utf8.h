#pragma once
// Small UTF-8 helpers (private to the component).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lkgc::detail {

// Decodes one code point at `pos`; returns its byte length, or 0 for an
// ill-formed sequence.
std::size_t decode_utf8(std::string_view s, std::size_t pos, char32_t& cp);

bool is_unicode_whitespace(char32_t cp);

// Removes leading and trailing Unicode white space.
std::string_view trim_unicode_whitespace(std::string_view s);

// The text in double quotes with \" \\ \t \r \n \0 escaped and characters that
// do not print as \u{hex}; printable non-ASCII characters stay as they are.
std::string debug_quote(std::string_view s);

}  // namespace lkgc::detail
