#pragma once
// The slice of the WHATWG URL Standard the client needs: parsing absolute
// http(s) URLs into their serialised path and query, and the
// application/x-www-form-urlencoded parser and serializer.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv::net::url {

struct Parsed {
  std::string scheme;  // lower case
  std::string host;
  std::string path;                  // serialised, percent-encoded, dot segments resolved
  std::optional<std::string> query;  // raw, without "?"
};

// Absolute URLs with the special schemes "http" and "https" only; nullopt
// when the text is not one (relative, another scheme, bad host or port).
std::optional<Parsed> parse_http(std::string_view input);

// An absolute https URL with a valid host, as parse_http reads it: the one
// test of where the shell may send the desktop's browser and of the updater
// endpoints a pushed download base may add.
bool is_https_with_host(std::string_view input);

std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query);
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace zorv::net::url
