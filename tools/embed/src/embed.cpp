// zorv-embed: turns the built page (web/dist) into a C++ source file holding
// the asset table the shell serves from, each asset as one brotli stream, plus
// the CSP hash sources of the page's script and of the skeleton's inline
// scripts. Every file of the build goes in (the screens' chunks and the flag
// images are named by the build); the fixed entry files must be among them.
//
//   zorv-embed DIST_DIR OUTPUT_CPP
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The request paths the page refers to by fixed name; the script is the one
// whose hash goes into script-src.
constexpr std::array<std::string_view, 6> kFixedKeys = {
    "/index.html",
    "/assets/index-DzTcnFqL.js",
    "/assets/index-Vl5fjJtf.css",
    "/assets/connect-on-HOokQFF4.png",
    "/assets/connect-off-DvDuBHTf.png",
    "/brand/ufo.svg",
};
constexpr std::string_view kScriptKey = "/assets/index-DzTcnFqL.js";
constexpr std::string_view kSkeletonKey = "/index.html";

// The bodies of the skeleton's inline scripts (a <script> without attributes;
// the build writes them so): each needs its own hash in script-src, or the
// policy refuses it.
std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> out;
  constexpr std::string_view open = "<script>", close = "</script>";
  for (size_t at = html.find(open); at != std::string_view::npos; at = html.find(open, at)) {
    const size_t body = at + open.size();
    const size_t end = html.find(close, body);
    if (end == std::string_view::npos) break;
    out.push_back(html.substr(body, end - body));
    at = end + close.size();
  }
  return out;
}

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

std::optional<std::string> brotli_compress(std::string_view in, bool text) {
  size_t out_size = BrotliEncoderMaxCompressedSize(in.size());
  if (out_size == 0) out_size = in.size() + 1024;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                             in.size(), reinterpret_cast<const uint8_t*>(in.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return std::nullopt;
  }
  out.resize(out_size);
  return out;
}

// The shell treats an undecodable entry as absent, so a broken stream would
// silently turn into the page fallback; refuse to emit one.
bool round_trips(std::string_view original, std::string_view compressed) {
  std::string back(original.size(), '\0');
  size_t back_size = back.size();
  if (BrotliDecoderDecompress(compressed.size(), reinterpret_cast<const uint8_t*>(compressed.data()), &back_size,
                              reinterpret_cast<uint8_t*>(back.data())) != BROTLI_DECODER_RESULT_SUCCESS) {
    return false;
  }
  return back_size == original.size() && std::string_view(back.data(), back_size) == original;
}

std::optional<std::string> csp_sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    return std::nullopt;
  }
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
  b64.resize(static_cast<size_t>(n));
  return "'sha256-" + b64 + "'";
}

// Bytes as adjacent string literals: printable ASCII as is, everything else as
// a three-digit octal escape (three digits always end the escape, so a
// following digit can never be swallowed). Much cheaper for the compiler than
// a brace list of a million integers.
void write_literal(std::ostream& out, std::string_view bytes) {
  constexpr size_t kLine = 96;
  size_t col = 0;
  out << "\"";
  for (unsigned char c : bytes) {
    if (col >= kLine) {
      out << "\"\n    \"";
      col = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
      col += 1;
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out << esc;
      col += 4;
    }
  }
  out << "\"";
}

bool is_text(std::string_view key) { return !(key.size() >= 4 && key.substr(key.size() - 4) == ".png"); }

// A key is written into the generated source as a plain literal and matched
// against request paths: file names stay within this set.
bool plain_key(std::string_view key) {
  return std::all_of(key.begin(), key.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '-' || c == '_';
  });
}

// The request path of every regular file under DIST, sorted; nullopt when the
// directory cannot be read.
std::optional<std::vector<std::string>> dist_keys(const fs::path& dist) {
  std::error_code ec;
  std::vector<std::string> keys;
  for (fs::recursive_directory_iterator it(dist, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    keys.push_back("/" + it->path().lexically_relative(dist).generic_string());
  }
  if (ec) return std::nullopt;
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: zorv-embed DIST_DIR OUTPUT_CPP\n";
    return 2;
  }
  const fs::path dist = argv[1];
  const fs::path output = argv[2];

  std::ostringstream src;
  src << "// Generated by zorv-embed from the built page. Do not edit.\n"
         "#include \"shell/assets.h\"\n\n"
         "namespace zorv::assets {\nnamespace {\n\n";

  const auto keys = dist_keys(dist);
  if (!keys) {
    std::cerr << "zorv-embed: cannot list " << dist << "\n";
    return 1;
  }
  for (const auto& key : *keys) {
    if (!plain_key(key)) {
      std::cerr << "zorv-embed: unexpected file name " << key << "\n";
      return 1;
    }
  }
  for (auto fixed : kFixedKeys) {
    if (std::find(keys->begin(), keys->end(), fixed) == keys->end()) {
      std::cerr << "zorv-embed: the build has no " << fixed << "\n";
      return 1;
    }
  }

  std::string script_hash;
  std::vector<std::string> inline_hashes;
  size_t stored_total = 0, served_total = 0;
  for (size_t i = 0; i < keys->size(); ++i) {
    const std::string_view key = (*keys)[i];
    const fs::path file = dist / fs::path(std::string(key.substr(1)));
    auto data = read_file(file);
    if (!data) {
      std::cerr << "zorv-embed: cannot read " << file << "\n";
      return 1;
    }
    auto packed = brotli_compress(*data, is_text(key));
    if (!packed || !round_trips(*data, *packed)) {
      std::cerr << "zorv-embed: brotli failed for " << key << "\n";
      return 1;
    }
    if (key == kScriptKey) {
      auto h = csp_sha256(*data);
      if (!h) {
        std::cerr << "zorv-embed: SHA-256 failed\n";
        return 1;
      }
      script_hash = *h;
    }
    if (key == kSkeletonKey) {
      for (auto body : inline_scripts(*data)) {
        auto h = csp_sha256(body);
        if (!h) {
          std::cerr << "zorv-embed: SHA-256 failed\n";
          return 1;
        }
        inline_hashes.push_back(*h);
      }
    }
    stored_total += packed->size();
    served_total += data->size();
    src << "// " << key << ": " << data->size() << " bytes, " << packed->size() << " stored\n"
        << "constexpr char kAsset" << i << "[] =\n    ";
    write_literal(src, *packed);
    src << ";\n\n";
  }

  src << "constexpr Entry kTable[] = {\n";
  for (size_t i = 0; i < keys->size(); ++i) {
    src << "    {\"" << (*keys)[i] << "\", std::string_view(kAsset" << i << ", sizeof(kAsset" << i << ") - 1)},\n";
  }
  src << "};\n\n"
      << "constexpr std::string_view kGlobalScriptHashes[] = {\n    \"" << script_hash << "\",\n";
  for (const auto& h : inline_hashes) src << "    \"" << h << "\",\n";
  src << "};\n\n"
      << "}  // namespace\n\n"
      << "std::span<const Entry> table() { return kTable; }\n\n"
      << "std::span<const std::string_view> global_script_hashes() { return kGlobalScriptHashes; }\n\n"
      << "}  // namespace zorv::assets\n";

  std::error_code ec;
  fs::create_directories(output.parent_path(), ec);
  const fs::path tmp = output.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << src.str();
    if (!out.flush()) {
      std::cerr << "zorv-embed: cannot write " << tmp << "\n";
      return 1;
    }
  }
  fs::rename(tmp, output, ec);
  if (ec) {
    std::cerr << "zorv-embed: cannot replace " << output << ": " << ec.message() << "\n";
    return 1;
  }
  std::cout << "zorv-embed: " << keys->size() << " assets, " << served_total << " bytes served, " << stored_total
            << " stored, script " << script_hash << "\n";
  return 0;
}
