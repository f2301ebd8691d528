#include "anytls_frame.hpp"

#include <openssl/evp.h>

#include <charconv>

namespace zc::anytls {

namespace {

bool carries_data(uint8_t cmd) {
  switch (cmd) {
    case kWaste:
    case kPsh:
    case kAlert:
    case kUpdatePaddingScheme:
    case kSynAck:  // an error text when the server could not open the stream
    case kServerSettings:
      return true;
    default:
      return false;
  }
}

std::optional<unsigned> number(std::string_view s) {
  unsigned v = 0;
  if (s.empty() || s.size() > 9) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The pieces of `s` between the `sep`s.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t e = s.find(sep);
    out.push_back(s.substr(0, e));
    if (e == std::string_view::npos) return out;
    s.remove_prefix(e + 1);
  }
}

void put_u16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

std::string waste(size_t total) {
  std::string w;
  put_frame(w, kWaste, 0, std::string(total > kHeaderSize ? total - kHeaderSize : 0, '\0'));
  return w;
}

}  // namespace

HeaderParse parse_server_header(std::string_view in) {
  HeaderParse r;
  if (in.size() < kHeaderSize) return r;
  auto b = [&](size_t i) { return static_cast<uint8_t>(in[i]); };
  r.header.cmd = b(0);
  r.header.sid = (uint32_t(b(1)) << 24) | (uint32_t(b(2)) << 16) | (uint32_t(b(3)) << 8) | b(4);
  r.header.len = static_cast<uint16_t>((b(5) << 8) | b(6));
  auto refuse = [&](std::string why) {
    r.status = HeaderParse::refused;
    r.error = std::move(why);
    return r;
  };
  if (r.header.cmd > kServerSettings) return refuse("unknown command " + std::to_string(r.header.cmd));
  if (r.header.cmd == kSyn || r.header.cmd == kSettings)
    return refuse("command " + std::to_string(r.header.cmd) + " only a client sends");
  if (r.header.len > 0 && !carries_data(r.header.cmd))
    return refuse("command " + std::to_string(r.header.cmd) + " with " + std::to_string(r.header.len) +
                  " bytes of data");
  r.status = HeaderParse::done;
  return r;
}

void put_frame(std::string& out, uint8_t cmd, uint32_t sid, std::string_view data) {
  out.push_back(static_cast<char>(cmd));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((sid >> shift) & 0xFF));
  put_u16(out, static_cast<uint16_t>(data.size()));
  out.append(data);
}

void put_psh(std::string& out, uint32_t sid, std::string_view data) {
  while (!data.empty()) {
    size_t n = std::min(data.size(), kMaxFrameData);
    put_frame(out, kPsh, sid, data.substr(0, n));
    data.remove_prefix(n);
  }
}

std::optional<PaddingScheme> PaddingScheme::parse(std::string_view text, std::string& why) {
  PaddingScheme s;
  s.text = std::string(text);
  std::vector<std::pair<unsigned, std::vector<PaddingItem>>> found;
  std::optional<unsigned> stop;
  for (std::string_view line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      why = "a line without \"=\"";
      return std::nullopt;
    }
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "stop") {
      stop = number(value);
      if (!stop || *stop == 0 || *stop > kMaxStop) {
        why = "stop is not a packet count from 1 to " + std::to_string(kMaxStop);
        return std::nullopt;
      }
      continue;
    }
    auto pkt = number(key);
    if (!pkt) {
      why = "a key that is neither stop nor a packet number";
      return std::nullopt;
    }
    std::vector<PaddingItem> items;
    for (std::string_view item : split(value, ',')) {
      if (items.size() == kMaxItems) {
        why = "packet " + std::to_string(*pkt) + " has more than " + std::to_string(kMaxItems) + " entries";
        return std::nullopt;
      }
      if (item == "c") {
        items.push_back({true, 0, 0});
        continue;
      }
      size_t dash = item.find('-');
      auto lo = dash == std::string_view::npos ? std::nullopt : number(item.substr(0, dash));
      auto hi = dash == std::string_view::npos ? std::nullopt : number(item.substr(dash + 1));
      if (!lo || !hi || *lo > *hi || *hi > kMaxFrameData) {
        why = "packet " + std::to_string(*pkt) + " has a size that is not min-max up to 65535";
        return std::nullopt;
      }
      items.push_back({false, static_cast<uint16_t>(*lo), static_cast<uint16_t>(*hi)});
    }
    if (*pkt == 0 && (items.size() != 1 || items[0].check)) {
      why = "packet 0 is not one range";
      return std::nullopt;
    }
    found.emplace_back(*pkt, std::move(items));
  }
  if (!stop) {
    why = "no stop";
    return std::nullopt;
  }
  s.stop = *stop;
  s.packets.resize(s.stop);
  for (auto& [pkt, items] : found)
    if (pkt < s.stop) s.packets[pkt] = std::move(items);  // packets at or past stop are never padded
  s.md5_hex = anytls::md5_hex(text);
  return s;
}

const PaddingScheme& PaddingScheme::initial() {
  static const PaddingScheme s = [] {
    std::string why;
    return *parse(
        "stop=8\n"
        "0=30-30\n"
        "1=100-400\n"
        "2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n"
        "3=9-9,500-1000\n"
        "4=500-1000\n"
        "5=500-1000\n"
        "6=500-1000\n"
        "7=500-1000",
        why);
  }();
  return s;
}

std::vector<int> packet_plan(const PaddingScheme& s, uint32_t pkt, std::mt19937& rng) {
  std::vector<int> plan;
  if (pkt >= s.stop || pkt >= s.packets.size()) return plan;
  for (const auto& it : s.packets[pkt]) {
    if (it.check) plan.push_back(-1);
    else plan.push_back(std::uniform_int_distribution<int>(it.min, it.max)(rng));
  }
  return plan;
}

uint16_t padding0_length(const PaddingScheme& s, std::mt19937& rng) {
  auto plan = packet_plan(s, 0, rng);
  return plan.empty() || plan[0] < 0 ? 0 : static_cast<uint16_t>(plan[0]);
}

std::vector<std::string> pad_packet(std::string_view data, const std::vector<int>& plan) {
  std::vector<std::string> out;
  for (int size : plan) {
    if (size < 0) {
      if (data.empty()) break;
      continue;
    }
    size_t want = static_cast<size_t>(size);
    if (data.size() >= want) {
      if (want == 0) continue;
      out.emplace_back(data.substr(0, want));
      data.remove_prefix(want);
    } else if (!data.empty()) {
      std::string piece(data);
      // Too little room for a frame header: the piece goes a few bytes short.
      if (want - piece.size() >= kHeaderSize) piece += waste(want - piece.size());
      out.push_back(std::move(piece));
      data = {};
    } else {
      out.push_back(waste(want));
    }
  }
  if (!data.empty()) out.emplace_back(data);
  return out;
}

std::string client_settings(std::string_view client_name, const PaddingScheme& s) {
  std::string out = "v=2\nclient=";
  out.append(client_name);
  out += "\npadding-md5=" + s.md5_hex;
  return out;
}

std::string md5_hex(std::string_view data) {
  unsigned char d[16];
  unsigned dl = 0;
  EVP_Digest(data.data(), data.size(), d, &dl, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < dl; ++i) {
    out.push_back(hex[d[i] >> 4]);
    out.push_back(hex[d[i] & 15]);
  }
  return out;
}

}  // namespace zc::anytls
