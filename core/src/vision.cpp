#include "vision.hpp"

#include <algorithm>
#include <cstring>
#include <random>

namespace zc::vision {

void pad_block(std::string& out, std::string_view content, uint8_t command, const uint8_t* uuid, bool long_padding,
               PadRng& rng) {
  size_t len = std::min(content.size(), kMaxContent);
  size_t pad = long_padding && len < 900 ? std::uniform_int_distribution<size_t>(0, 499)(rng) + 900 - len
                                         : std::uniform_int_distribution<size_t>(0, 255)(rng);
  pad = std::min(pad, kMaxContent - len);
  if (uuid) out.append(reinterpret_cast<const char*>(uuid), kUuidSize);
  const char head[kBlockHead] = {static_cast<char>(command), static_cast<char>(len >> 8), static_cast<char>(len),
                                 static_cast<char>(pad >> 8), static_cast<char>(pad)};
  out.append(head, kBlockHead);
  out.append(content.data(), len);
  // The padding's bytes carry nothing; zeros cost no random numbers and look the same
  // once the outer TLS has sealed them.
  out.append(pad, '\0');
}

size_t Unpadder::feed(std::string_view in, std::string& out) {
  size_t at = 0;
  while (at < in.size()) {
    switch (state_) {
      case want_uuid: {
        size_t n = std::min(kUuidSize - got_, in.size() - at);
        std::memcpy(buf_ + got_, in.data() + at, n);
        got_ += n;
        at += n;
        if (got_ < kUuidSize) break;
        if (std::memcmp(buf_, uuid_.data(), kUuidSize) != 0) {
          state_ = failed;
          error_ = "the first padded block does not carry our user id";
          return at;
        }
        got_ = 0;
        state_ = head;
        break;
      }
      case head: {
        size_t n = std::min(kBlockHead - got_, in.size() - at);
        std::memcpy(buf_ + got_, in.data() + at, n);
        got_ += n;
        at += n;
        if (got_ < kBlockHead) break;
        got_ = 0;
        command_ = buf_[0];
        if (command_ > kDirect) {
          state_ = failed;
          error_ = "unknown padding command " + std::to_string(command_);
          return at;
        }
        content_left_ = (size_t(buf_[1]) << 8) | buf_[2];
        padding_left_ = (size_t(buf_[3]) << 8) | buf_[4];
        state_ = content;
        break;
      }
      case content: {
        size_t n = std::min(content_left_, in.size() - at);
        out.append(in.data() + at, n);
        at += n;
        content_left_ -= n;
        break;
      }
      case padding: {
        size_t n = std::min(padding_left_, in.size() - at);
        at += n;
        padding_left_ -= n;
        break;
      }
      case ended:
      case direct:
      case failed:
        return at;
    }
    // A block may end right after its head (no content, no padding): settle here rather
    // than on the next byte, which may never come.
    if (state_ == content && content_left_ == 0) state_ = padding;
    if (state_ == padding && padding_left_ == 0) {
      ++blocks_;
      state_ = command_ == kContinue ? head : command_ == kEnd ? ended : direct;
    }
  }
  return at;
}

void TlsWatch::look(std::string_view b) {
  if (packets_left <= 0) return;
  --packets_left;
  auto u = [&](size_t i) { return static_cast<uint8_t>(b[i]); };
  if (b.size() >= 6) {
    if (u(0) == 0x16 && u(1) == 3 && u(2) == 3 && u(5) == 2) {
      server_hello_left = int64_t((size_t(u(3)) << 8) | u(4)) + 5;
      tls12_or_above = true;
      is_tls = true;
      // record header 5, handshake header 4, version 2, random 32: the session id's length at 43
      if (b.size() >= 79 && server_hello_left >= 79) {
        size_t sid = u(43);
        if (43 + 1 + sid + 2 <= b.size()) cipher = uint16_t((u(44 + sid) << 8) | u(45 + sid));
      }
    } else if (u(0) == 0x16 && u(1) == 3 && u(5) == 1) {
      is_tls = true;
    }
  }
  if (server_hello_left > 0) {
    size_t end = static_cast<size_t>(std::min<int64_t>(server_hello_left, int64_t(b.size())));
    server_hello_left -= int64_t(b.size());
    static constexpr std::string_view kTls13("\x00\x2b\x00\x02\x03\x04", 6);
    if (b.substr(0, end).find(kTls13) != std::string_view::npos) {
      tls13 = true;
      // The TLS 1.3 suites but CCM_8, which the flow leaves inside the outer TLS.
      direct_ok = cipher >= 0x1301 && cipher <= 0x1304;
      packets_left = 0;
    } else if (server_hello_left <= 0) {
      packets_left = 0;  // TLS 1.2: stays inside the outer TLS
    }
  }
}

}  // namespace zc::vision
