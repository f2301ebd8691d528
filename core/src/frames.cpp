#include "frames.hpp"

#include <algorithm>
#include <cstring>

namespace zc {

int ws_parse_head(const uint8_t* p, size_t n, WsHead& h, const char** why) {
  if (n < 2) return 0;
  h.fin = p[0] & 0x80;
  h.opcode = p[0] & 0x0f;
  h.masked = p[1] & 0x80;
  if (p[0] & 0x70) return *why = "reserved bits set", -1;
  bool control = h.opcode & 0x08;
  if ((h.opcode > 2 && h.opcode < 8) || h.opcode > 10) return *why = "reserved opcode", -1;
  uint64_t len = p[1] & 0x7f;
  size_t need = 2;
  if (len == 126) need += 2;
  else if (len == 127) need += 8;
  if (h.masked) need += 4;
  if (n < need) return 0;
  size_t at = 2;
  if (len == 126) {
    len = (uint64_t(p[2]) << 8) | p[3];
    at = 4;
  } else if (len == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
    at = 10;
    if (len >> 63) return *why = "length beyond 63 bits", -1;
  }
  if (control && (!h.fin || len > 125)) return *why = "fragmented or long control frame", -1;
  if (h.masked) std::memcpy(h.mask, p + at, 4);
  h.length = len;
  return static_cast<int>(need);
}

void ws_put_head(std::string& out, uint8_t opcode, uint64_t length, const uint8_t* mask) {
  uint8_t m = mask ? 0x80 : 0;
  out.push_back(static_cast<char>(0x80 | opcode));
  if (length < 126) {
    out.push_back(static_cast<char>(m | length));
  } else if (length < 65536) {
    out.push_back(static_cast<char>(m | 126));
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length));
  } else {
    out.push_back(static_cast<char>(m | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(length >> (8 * i)));
  }
  if (mask) out.append(reinterpret_cast<const char*>(mask), 4);
}

void ws_mask(uint8_t* p, size_t n, const uint8_t mask[4], size_t phase) {
  uint8_t m[8];
  for (int i = 0; i < 8; ++i) m[i] = mask[(phase + i) & 3];
  uint64_t w;
  std::memcpy(&w, m, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= w;
    std::memcpy(p + i, &v, 8);
  }
  for (; i < n; ++i) p[i] ^= m[i & 7];
}

size_t WsDecoder::feed(uint8_t* p, size_t n) {
  size_t in = 0, out = 0;
  while (in < n && error.empty() && !closed) {
    if (!in_payload_) {
      size_t take = std::min(n - in, sizeof head_ - head_got_);
      std::memcpy(head_ + head_got_, p + in, take);
      const char* why = nullptr;
      int used = ws_parse_head(head_, head_got_ + take, cur_, &why);
      if (used < 0) {
        error = why;
        break;
      }
      if (used == 0) {
        head_got_ += take;
        in += take;
        continue;
      }
      // Only the head's bytes are consumed; what follows it is payload or the next frame.
      in += static_cast<size_t>(used) - head_got_;
      head_got_ = 0;
      if (cur_.masked) {
        error = "masked frame from the server";
        break;
      }
      bool control = cur_.opcode & 0x08;
      if (!control) {
        if (cur_.opcode == 0 && !in_message_) {
          error = "continuation without a message";
          break;
        }
        if (cur_.opcode != 0 && in_message_) {
          error = "new message inside a fragmented one";
          break;
        }
        in_message_ = !cur_.fin;
      }
      control_.clear();
      left_ = cur_.length;
      in_payload_ = true;
    }
    size_t take = static_cast<size_t>(std::min<uint64_t>(left_, n - in));
    if (cur_.opcode & 0x08) {
      control_.append(reinterpret_cast<const char*>(p + in), take);
    } else {
      std::memmove(p + out, p + in, take);
      out += take;
    }
    in += take;
    left_ -= take;
    if (left_ > 0) continue;
    in_payload_ = false;
    if (cur_.opcode == 8) closed = true;
    if (cur_.opcode == 9) {
      pong = control_;
      pong_due = true;
    }
  }
  return out;
}

void gun_put_head(std::string& out, uint64_t length) {
  uint8_t var[10];
  size_t vn = 0;
  uint64_t v = length;
  do {
    var[vn] = static_cast<uint8_t>(v & 0x7f);
    v >>= 7;
    if (v) var[vn] |= 0x80;
    ++vn;
  } while (v);
  uint64_t message = 1 + vn + length;
  out.push_back(0);
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(message >> (8 * i)));
  out.push_back(0x0a);
  out.append(reinterpret_cast<const char*>(var), vn);
}

size_t GunDecoder::feed(uint8_t* p, size_t n) {
  size_t in = 0, out = 0;
  while (in < n && error.empty()) {
    switch (state_) {
      case State::prefix: {
        prefix_[got_++] = p[in++];
        if (got_ < 5) break;
        got_ = 0;
        if (prefix_[0] != 0) {
          error = "compressed or unknown message flag";
          break;
        }
        message_left_ =
            (uint64_t(prefix_[1]) << 24) | (uint64_t(prefix_[2]) << 16) | (uint64_t(prefix_[3]) << 8) | prefix_[4];
        if (message_left_ > 0) state_ = State::tag;  // an empty message is an empty Hunk
        break;
      }
      case State::tag:
        if (p[in++] != 0x0a) {
          error = "message is not a Hunk with data";
          break;
        }
        --message_left_;
        varint_ = 0;
        shift_ = 0;
        state_ = State::varint;
        break;
      case State::varint: {
        uint8_t b = p[in++];
        if (message_left_ == 0 || shift_ > 28) {
          error = "Hunk length runs past the message";
          break;
        }
        --message_left_;
        varint_ |= uint64_t(b & 0x7f) << shift_;
        shift_ += 7;
        if (b & 0x80) break;
        if (varint_ != message_left_) {
          error = "Hunk length disagrees with the message length";
          break;
        }
        data_left_ = varint_;
        state_ = data_left_ ? State::data : State::prefix;
        break;
      }
      case State::data: {
        size_t take = static_cast<size_t>(std::min<uint64_t>(data_left_, n - in));
        std::memmove(p + out, p + in, take);
        out += take;
        in += take;
        data_left_ -= take;
        if (data_left_ == 0) state_ = State::prefix;
        break;
      }
    }
  }
  return out;
}

void MuxDecoder::feed(const uint8_t* p, size_t n, Sink& on) {
  size_t in = 0;
  while (in < n && error.empty()) {
    switch (state_) {
      case State::meta_len:
        len_[got_++] = p[in++];
        if (got_ < 2) break;
        got_ = 0;
        need_ = (size_t(len_[0]) << 8) | len_[1];
        if (need_ < 4 || need_ > sizeof meta_) {
          error = "bad metadata length";
          break;
        }
        state_ = State::meta;
        break;
      case State::meta: {
        size_t take = std::min(need_ - got_, n - in);
        std::memcpy(meta_ + got_, p + in, take);
        got_ += take;
        in += take;
        if (got_ < need_) break;
        got_ = 0;
        session_ = static_cast<uint16_t>((meta_[0] << 8) | meta_[1]);
        uint8_t status = meta_[2], opt = meta_[3];
        if (status < 1 || status > 4) {
          error = "unknown session status";
          break;
        }
        if (status == 3) on.end(session_, opt & 2);
        deliver_ = status == 2;
        state_ = (opt & 1) ? State::data_len : State::meta_len;
        break;
      }
      case State::data_len:
        len_[got_++] = p[in++];
        if (got_ < 2) break;
        got_ = 0;
        data_left_ = (size_t(len_[0]) << 8) | len_[1];
        state_ = data_left_ ? State::data : State::meta_len;
        break;
      case State::data: {
        size_t take = std::min(data_left_, n - in);
        if (deliver_) on.data(session_, p + in, take);
        in += take;
        data_left_ -= take;
        if (data_left_ == 0) state_ = State::meta_len;
        break;
      }
    }
  }
}

void mux_put_head(std::string& out, uint16_t session, const std::string* target, size_t length) {
  size_t meta = 4 + (target ? 1 + target->size() : 0);
  out.push_back(static_cast<char>(meta >> 8));
  out.push_back(static_cast<char>(meta));
  out.push_back(static_cast<char>(session >> 8));
  out.push_back(static_cast<char>(session));
  out.push_back(target ? 1 : 2);  // New or Keep
  out.push_back(length ? 1 : 0);  // option D: data follows
  if (target) {
    out.push_back(1);  // TCP
    out += *target;
  }
  if (length) {
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length));
  }
}

void mux_put_end(std::string& out, uint16_t session, bool error) {
  const char f[] = {
      0, 4, static_cast<char>(session >> 8), static_cast<char>(session), 3, static_cast<char>(error ? 2 : 0)};
  out.append(f, sizeof f);
}

}  // namespace zc
