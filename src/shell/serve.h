#pragma once
// How the shell answers the web view's requests for the embedded page: path
// normalisation, the page fall-backs for client-side routes, media types and
// the content security policy of HTML answers.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::shell {

struct AssetRef {
  std::string_view key;     // "/index.html"
  std::string_view brotli;  // one brotli stream
};

struct Served {
  std::string key;           // the table key that answered
  std::string body;          // decompressed bytes
  std::string content_type;  // "text/html", ...
  std::optional<std::string> csp;
};

class AssetServer {
 public:
  AssetServer(std::vector<AssetRef> table, std::string policy, std::vector<std::string> global_hashes);
  // nullopt only when neither the path nor any fall-back (finally "index.html") decodes.
  std::optional<Served> serve(std::string_view request_path) const;

 private:
  std::optional<std::string> load(std::string_view key) const;
  std::vector<AssetRef> table_;
  std::string policy_;
  std::vector<std::string> hashes_;
};

std::string percent_decode_utf8(std::string_view s);
std::string media_type(std::string_view key, std::string_view body);
std::optional<std::string> brotli_decode(std::string_view compressed);

}  // namespace zorv::shell
