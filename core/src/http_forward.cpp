#include "http_forward.hpp"

#include "log.hpp"

namespace zc {
namespace {

// Bytes already read from a stream plus the stream itself.
struct Reader {
  Stream& s;
  std::string buf;

  awaitable<std::string> head() { co_return co_await read_http_head(s, buf); }
  awaitable<std::string> line() {
    for (;;) {
      auto e = buf.find("\r\n");
      if (e != std::string::npos) {
        std::string l = buf.substr(0, e);
        buf.erase(0, e + 2);
        co_return l;
      }
      if (buf.size() > 16384) throw ProxyError("http: line too long");
      char tmp[4096];
      size_t n = co_await s.read(asio::buffer(tmp));
      if (n == 0) throw ProxyError("http: stream ended inside a line");
      buf.append(tmp, n);
    }
  }
  // Up to `max` bytes; 0 at the end of the stream.
  awaitable<size_t> some(char* dst, size_t max) {
    if (!buf.empty()) {
      size_t n = std::min(max, buf.size());
      std::memcpy(dst, buf.data(), n);
      buf.erase(0, n);
      co_return n;
    }
    co_return co_await s.read(asio::buffer(dst, max));
  }
};

constexpr size_t kBuf = 64 * 1024;
constexpr int kMaxInterimAnswers = 16;

awaitable<void> copy_fixed(Reader& r, Stream& to, uint64_t n, std::atomic<uint64_t>& counter) {
  std::unique_ptr<char[]> b(new char[kBuf]);
  while (n > 0) {
    size_t got = co_await r.some(b.get(), static_cast<size_t>(std::min<uint64_t>(n, kBuf)));
    if (got == 0) throw ProxyError("http: body ended early");
    co_await to.write(asio::buffer(b.get(), got));
    counter.fetch_add(got, std::memory_order_relaxed);
    n -= got;
  }
}

awaitable<void> copy_chunked(Reader& r, Stream& to, std::atomic<uint64_t>& counter) {
  for (;;) {
    std::string l = co_await r.line();
    std::string out = l + "\r\n";
    co_await to.write(asio::buffer(out));
    auto parsed = parse_chunk_size(l);
    if (!parsed) throw ProxyError("http: bad chunk size");
    uint64_t size = *parsed;
    if (size == 0) {
      for (;;) {  // trailers up to the empty line
        std::string t = co_await r.line();
        std::string tl = t + "\r\n";
        co_await to.write(asio::buffer(tl));
        if (t.empty()) co_return;
      }
    }
    co_await copy_fixed(r, to, size + 2, counter);
  }
}

awaitable<void> copy_to_end(Reader& r, Stream& to, std::atomic<uint64_t>& counter) {
  std::unique_ptr<char[]> b(new char[kBuf]);
  for (;;) {
    size_t got = co_await r.some(b.get(), kBuf);
    if (got == 0) co_return;
    co_await to.write(asio::buffer(b.get(), got));
    counter.fetch_add(got, std::memory_order_relaxed);
  }
}

awaitable<void> answer(Stream& c, int code, const char* text) {
  std::string r = cat("HTTP/1.1 ", code, ' ', text, "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  co_await c.write(asio::buffer(r));
}

bool same(const Target& a, const Target& b) { return a.host == b.host && a.port == b.port; }

}  // namespace

awaitable<void> serve_http_forward(TcpStream& client, Box& box, Metadata md, ForwardRequest req, std::string rest,
                                   const std::string& prefix) {
  Reader creader{client, std::move(rest)};
  StreamPtr up;
  std::unique_ptr<Reader> ureader;
  Target up_dest;
  Stats& st = box.stats();
  std::function<awaitable<void>(const Action&)> no_sniff = [](const Action&) -> awaitable<void> { co_return; };

  for (;;) {
    md.dest = req.dest;
    md.dest_ip = req.dest.ip;
    md.domain = req.dest.is_domain() ? req.dest.host : std::string();
    md.protocol = "http";
    md.clash_mode = box.mode_lower();
    Decision d = co_await decide(box, md, no_sniff);
    if (d.action.kind != Action::route) {
      log_info(prefix, req.dest.to_string(), ": rejected by rule");
      co_await answer(client, 403, "Forbidden");
      co_return;
    }
    if (up && !same(up_dest, req.dest)) {
      up->close();
      up.reset();
    }
    if (!up) {
      Outbound* out = d.action.outbound;
      int fail = 0;
      try {
        up = co_await with_timeout(out->dial(req.dest), std::chrono::seconds(20));
      } catch (const BlockedError&) {
        fail = 403;
      } catch (const std::exception& e) {
        log_warn(prefix, "connection to ", req.dest.to_string(), " via ", out->tag(), " failed: ", e.what());
        fail = 502;
      }
      if (fail) {
        co_await answer(client, fail, fail == 403 ? "Forbidden" : "Bad Gateway");
        co_return;
      }
      log_info(prefix, "http ", req.dest.to_string(), " via ", out->tag(),
               out->is_group() ? cat(" (", out->leaf()->tag(), ")") : std::string());
      up_dest = req.dest;
      ureader = std::make_unique<Reader>(Reader{*up, {}});
    }
    if (req.expect_continue && (req.chunked || req.length > 0))
      co_await client.write(asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")));
    co_await up->write(asio::buffer(req.head));
    st.up.fetch_add(req.head.size(), std::memory_order_relaxed);
    if (req.upgrade) {
      // A protocol switch (websocket): from here on the bytes are not HTTP any more.
      if (!creader.buf.empty()) co_await up->write(asio::buffer(creader.buf));
      PrefixStream rest_up(std::move(up), std::move(ureader->buf));
      co_await relay(client, rest_up, st);
      co_return;
    }
    if (req.chunked) co_await copy_chunked(creader, *up, st.up);
    else if (req.length) co_await copy_fixed(creader, *up, req.length, st.up);

    // The answer; interim 1xx answers are passed on as they come, a few of them:
    // an origin that sends nothing else must not hold the client for ever.
    std::string head;
    int status = 0;
    for (int interim = 0;; ++interim) {
      head = co_await ureader->head();
      auto sp = head.find(' ');
      status = sp == std::string::npos ? 0 : std::atoi(head.c_str() + sp + 1);
      if (head.compare(0, 7, "HTTP/1.") != 0 || status < 100 || status > 999) {
        log_warn(prefix, req.dest.to_string(), ": the origin's answer is not HTTP/1.x");
        co_await answer(client, 502, "Bad Gateway");
        co_return;
      }
      if (status < 100 || status >= 200 || status == 101) break;
      if (interim == kMaxInterimAnswers) {
        log_warn(prefix, req.dest.to_string(), ": more than ", kMaxInterimAnswers, " interim answers");
        co_await answer(client, 502, "Bad Gateway");
        co_return;
      }
      co_await client.write(asio::buffer(head));
    }
    bool chunked = false, has_length = false, server_close = head.compare(0, 8, "HTTP/1.0") == 0;
    uint64_t length = 0;
    for (const std::string& h : header_lines(head)) {
      if (starts_with_nocase(h, "transfer-encoding:") && lower(header_value(h)).find("chunked") != std::string::npos)
        chunked = true;
      if (starts_with_nocase(h, "content-length:")) {
        auto n = parse_content_length(header_value(h));
        if (!n) throw ProxyError("http: bad Content-Length from upstream");
        has_length = true, length = *n;
      }
      if (starts_with_nocase(h, "connection:")) {
        std::string v = lower(header_value(h));
        if (v.find("close") != std::string::npos) server_close = true;
        if (v.find("keep-alive") != std::string::npos) server_close = false;
      }
    }
    co_await client.write(asio::buffer(head));
    st.down.fetch_add(head.size(), std::memory_order_relaxed);
    if (status == 101) {
      PrefixStream rest_up(std::move(up), std::move(ureader->buf));
      co_await relay(client, rest_up, st);
      co_return;
    }
    bool no_body = req.method == "HEAD" || status == 204 || status == 304;
    // A 204 or 304 announcing a body it must not have: where the origin's next
    // answer starts is anybody's guess, so its connection is not used again.
    if ((status == 204 || status == 304) && (chunked || length > 0)) server_close = true;
    if (!no_body) {
      if (chunked) {
        co_await copy_chunked(*ureader, client, st.down);
      } else if (has_length) {
        co_await copy_fixed(*ureader, client, length, st.down);
      } else {
        // Delimited by the end of the connection: so is ours to the client.
        co_await copy_to_end(*ureader, client, st.down);
        co_return;
      }
    }
    // Bytes beyond the complete answer (a body after a 204, lines after the last
    // chunk's end) were never asked for: the next answer would start inside them.
    if (!ureader->buf.empty()) server_close = true;
    if (server_close) {
      up->close();
      up.reset();
    }
    if (req.client_close) co_return;

    // The next request on the same client connection.
    std::string next;
    try {
      next = co_await with_timeout(creader.head(), std::chrono::seconds(120));
    } catch (const std::exception&) {
      co_return;  // the client went quiet or away
    }
    auto parsed = parse_forward_request(next);
    if (!parsed) {
      co_await answer(client, 400, "Bad Request");
      co_return;
    }
    req = std::move(*parsed);
  }
}

}  // namespace zc
