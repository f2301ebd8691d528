#include "net/http.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>

#include "base/text.h"

namespace zorv::net::http {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::to_lower_ascii(a) == text::to_lower_ascii(b);
}

X509* parse_pem(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return nullptr;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

// Adds the client's extra roots to the store libcurl has already filled with
// the system's authorities.
CURLcode add_extra_roots(CURL*, void* sslctx, void* userp) {
  auto* roots = static_cast<const std::vector<std::string>*>(userp);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  for (const auto& pem : *roots) {
    if (X509* cert = parse_pem(pem)) {
      X509_STORE_add_cert(store, cert);  // a duplicate is harmless
      X509_free(cert);
    }
  }
  return CURLE_OK;
}

// libcurl's default trust is its CA bundle, which OpenSSL reads whole into a
// new store for every TLS connection: some 140 certificates, about 1 MB of
// allocations and their parsing, on the thread that runs the transfer.
// Each such thread keeps that freed megabyte in its own malloc arena, so a
// start-up with a few transfers at once leaves megabytes behind for good.
// Where libcurl also names a certificate directory hashed for OpenSSL (the
// same authorities, one file each, named by subject hash), verification looks
// up only the roots a chain needs there; the bundle is left unread.
bool system_roots_by_hash() {
  static const bool usable = [] {
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    if (!v || !v->capath || !*v->capath) return false;
    static const std::regex hashed("[0-9a-f]{8}\\.[0-9]+");
    std::error_code ec;
    for (std::filesystem::directory_iterator it(v->capath, ec), end; !ec && it != end; it.increment(ec))
      if (std::regex_match(it->path().filename().string(), hashed)) return true;
    return false;
  }();
  return usable;
}

bool is_connect_phase(CURLcode c, ConnectRule rule) {
  switch (c) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return true;
    case CURLE_PROXY:
      return rule == ConnectRule::Handshake;
    default:
      return rule == ConnectRule::Handshake && is_tls_setup_error(c);
  }
}

// A time-out before the connection stood counts as a connect failure only
// where the whole handshake does.
bool timed_out_connecting(CURL* easy, ConnectRule rule) {
  if (rule != ConnectRule::Handshake) return false;
  long connect_code = 0;
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_code);
  return connect_code == 0;
}

}  // namespace

bool is_tls_setup_error(int curl_code) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

ErrorKind error_kind(int curl_code) {
  if (is_tls_setup_error(curl_code)) return ErrorKind::Tls;
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return ErrorKind::Tls;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorKind::Dns;
    case CURLE_COULDNT_CONNECT:
      return ErrorKind::Refused;
    default:
      return ErrorKind::Other;
  }
}

bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return false;
  return true;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

bool pem_usable(std::string_view pem) {
  X509* cert = parse_pem(pem);
  if (!cert) return false;
  X509_free(cert);
  return true;
}

// One libcurl transfer with everything it points to.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::vector<std::string> roots;
  std::string body_out;
  Response resp;
  bool head_done = false;
  bool head_reported = false;
  bool head_only = false;
  size_t body_limit = 0;
  bool body_too_large = false;
  bool follow_redirects = false;
  bool location = false;  // the current head names a Location
  ConnectRule connect_rule = ConnectRule::Handshake;
  std::string setup_error;  // why `setup` refused the request
  char errbuf[CURL_ERROR_SIZE] = {0};
  Multi::Clock::time_point head_deadline = Multi::Clock::time_point::max();

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }

  static size_t on_header(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    std::string_view line(data, size * n);
    if (line.substr(0, 5) == "HTTP/") {
      // A new status line (interim answer or redirect hop): start over.
      t->resp.headers.clear();
      t->resp.status = 0;
      t->location = false;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        unsigned v = 0;
        for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
          v = v * 10 + static_cast<unsigned>(line[i] - '0');
        t->resp.status = static_cast<uint16_t>(v);
      }
      return size * n;
    }
    if (line == "\r\n" || line == "\n") {
      // A redirect libcurl is about to follow is not the answer.
      bool followed = t->follow_redirects && t->location && t->resp.status >= 300 && t->resp.status < 400;
      if (t->resp.status >= 200 && !followed) {
        t->head_done = true;
        // Ends the transfer here rather than at the first body bytes, which
        // a slow server may send much later or never.
        if (t->head_only) return 0;
      }
      return size * n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name = text::to_lower_ascii(line.substr(0, colon));
      if (name == "location") t->location = true;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() &&
             (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      t->resp.headers.emplace_back(std::move(name), std::string(value));
    }
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    if (t->head_only) return 0;  // the head is all the caller wants
    // Past the bound nothing more is read: a huge or endless answer costs
    // no more memory than the bound.
    if (t->body_limit && size * n > t->body_limit - t->resp.body.size()) {
      t->body_too_large = true;
      return 0;
    }
    t->resp.body.append(data, size * n);
    return size * n;
  }

  bool setup(const ClientSettings& client, const Request& req) {
    global_init();
    // libcurl sends header lines as given: a line break inside a value (a
    // token from the page, say) would start headers of its own.
    auto bad_value = [](const auto& h) { return !valid_header_value(h.second); };
    if (req.bearer && !valid_header_value(*req.bearer)) {
      setup_error = "builder error: invalid header value for authorization";
      return false;
    }
    if (std::any_of(req.headers.begin(), req.headers.end(), bad_value) ||
        std::any_of(client.default_headers.begin(), client.default_headers.end(), bad_value)) {
      setup_error = "builder error: invalid header value";
      return false;
    }
    easy = curl_easy_init();
    if (!easy) {
      setup_error = "failed to initialise the HTTP client";
      return false;
    }
    head_only = req.head_only;
    body_limit = req.max_body_bytes.value_or(client.max_body_bytes);
    follow_redirects = client.follow_redirects;
    connect_rule = client.connect_rule;
    roots = client.extra_roots;
    curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    if (client.follow_redirects) {
      curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
      // The URL may come from the page: never a local file or another
      // protocol, also not through a redirect.
      curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    } else {
      curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    }
    if (client.decode_content) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    if (client.total_timeout_ms > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, client.total_timeout_ms);
    if (client.connect_timeout_ms > 0) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, client.connect_timeout_ms);
    if (client.low_speed_bytes_per_s > 0 && client.low_speed_time_s > 0) {
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, client.low_speed_bytes_per_s);
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, client.low_speed_time_s);
    }
    if (client.proxy) {
      curl_easy_setopt(easy, CURLOPT_PROXY, client.proxy->c_str());
      // An explicit proxy is the only route: an empty exception list keeps
      // libcurl from consulting NO_PROXY, which would send loopback or listed
      // hosts around the proxy and fake a working egress or tunnel route.
      curl_easy_setopt(easy, CURLOPT_NOPROXY, client.proxy->empty() ? "*" : "");
    }
    if (system_roots_by_hash()) curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    if (!roots.empty()) {
      // The store is amended per connection, so it must not come from a cache
      // shared with clients that trust fewer roots.
      curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &add_extra_roots);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &roots);
    }

    Headers merged;
    for (const auto& h : client.default_headers) {
      bool replaced =
          std::any_of(req.headers.begin(), req.headers.end(), [&](const auto& r) { return iequals(r.first, h.first); });
      if (!replaced) merged.push_back(h);
    }
    for (const auto& h : req.headers) merged.push_back(h);
    if (req.bearer) merged.emplace_back("Authorization", "Bearer " + *req.bearer);
    if (req.json_body) merged.emplace_back("Content-Type", "application/json");
    // "Name:" removes a header libcurl would add on its own: the 100-continue
    // wait, and the form content type it gives every POST, also one without a body.
    std::vector<std::string> suppressed{"Expect"};
    if (!req.json_body && req.method == "POST") suppressed.emplace_back("Content-Type");
    for (const auto& [k, v] : merged) {
      // "Name;" is libcurl's spelling of a header with an empty value.
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      header_list = curl_slist_append(header_list, line.c_str());
    }
    for (const auto& k : suppressed) header_list = curl_slist_append(header_list, (k + ":").c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);

    if (req.method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (req.json_body) {
      body_out = *req.json_body;
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body_out.c_str());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_out.size()));
    } else if (req.method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }
    return true;
  }

  Outcome finish(CURLcode rc) {
    Outcome out;
    if (rc == CURLE_OK || (head_only && head_done && rc == CURLE_WRITE_ERROR)) {
      out.response = std::move(resp);
      return out;
    }
    out.error.code = rc;
    out.error.text = body_too_large ? "answer body larger than " + std::to_string(body_limit) + " bytes"
                     : errbuf[0]    ? std::string(errbuf)
                                    : std::string(curl_easy_strerror(rc));
    out.error.timeout = rc == CURLE_OPERATION_TIMEDOUT;
    out.error.connect = is_connect_phase(rc, connect_rule);
    if (rc == CURLE_OPERATION_TIMEDOUT && timed_out_connecting(easy, connect_rule)) out.error.connect = true;
    if (head_done) {
      out.head = std::move(resp);
      out.head->body_error = out.error.text;
    }
    return out;
  }
};

Outcome perform(const ClientSettings& client, const Request& req) {
  Transfer t;
  if (!t.setup(client, req)) {
    Outcome o;
    o.error.code = CURLE_FAILED_INIT;
    o.error.text = t.setup_error;
    return o;
  }
  return t.finish(curl_easy_perform(t.easy));
}

struct Multi::Impl {
  CURLM* multi = nullptr;
  const Clock* clock = nullptr;
  int next_id = 1;
  std::map<int, std::unique_ptr<Transfer>> active;
  std::vector<Finished> prefailed;
  bool report_heads = false;
  std::vector<int> new_heads;

  ~Impl() {
    for (auto& [id, t] : active) curl_multi_remove_handle(multi, t->easy);
    active.clear();
    if (multi) curl_multi_cleanup(multi);
  }
};

Multi::Multi(const Clock& clock) : impl_(std::make_unique<Impl>()) {
  impl_->clock = &clock;
  global_init();
  impl_->multi = curl_multi_init();
}

Multi::~Multi() = default;

int Multi::start(const ClientSettings& client, const Request& req, Clock::time_point head_deadline) {
  int id = impl_->next_id++;
  auto t = std::make_unique<Transfer>();
  if (!t->setup(client, req)) {
    TransportError e;
    e.code = CURLE_FAILED_INIT;
    e.text = t->setup_error;
    impl_->prefailed.push_back({id, Outcome{std::nullopt, e, std::nullopt}});
    return id;
  }
  t->head_deadline = head_deadline;
  curl_easy_setopt(t->easy, CURLOPT_PRIVATE, reinterpret_cast<void*>(static_cast<intptr_t>(id)));
  curl_multi_add_handle(impl_->multi, t->easy);
  impl_->active.emplace(id, std::move(t));
  return id;
}

int Multi::start_failed(TransportError err) {
  int id = impl_->next_id++;
  impl_->prefailed.push_back({id, Outcome{std::nullopt, std::move(err), std::nullopt}});
  return id;
}

size_t Multi::in_flight() const { return impl_->active.size() + impl_->prefailed.size(); }

size_t Multi::awaiting_head() const {
  size_t n = impl_->prefailed.size();
  for (const auto& [id, t] : impl_->active)
    if (!t->head_done) ++n;
  return n;
}

void Multi::cancel_all() {
  for (auto& [id, t] : impl_->active) curl_multi_remove_handle(impl_->multi, t->easy);
  impl_->active.clear();
  impl_->prefailed.clear();
  impl_->new_heads.clear();
}

void Multi::cancel_all_but(int keep) {
  for (auto it = impl_->active.begin(); it != impl_->active.end();) {
    if (it->first == keep) {
      ++it;
      continue;
    }
    curl_multi_remove_handle(impl_->multi, it->second->easy);
    it = impl_->active.erase(it);
  }
  std::erase_if(impl_->prefailed, [keep](const Finished& f) { return f.id != keep; });
  std::erase_if(impl_->new_heads, [keep](int id) { return id != keep; });
}

void Multi::report_heads(bool on) { impl_->report_heads = on; }

std::vector<int> Multi::take_heads() {
  std::vector<int> out;
  out.swap(impl_->new_heads);
  // A transfer may have finished after its head was noted.
  std::erase_if(out, [this](int id) { return !impl_->active.count(id); });
  return out;
}

const Response* Multi::head_of(int id) const {
  auto it = impl_->active.find(id);
  if (it == impl_->active.end() || !it->second->head_done) return nullptr;
  return &it->second->resp;
}

std::vector<Multi::Finished> Multi::wait(Clock::time_point until) {
  std::vector<Finished> done;
  for (;;) {
    done.insert(done.end(), std::make_move_iterator(impl_->prefailed.begin()),
                std::make_move_iterator(impl_->prefailed.end()));
    impl_->prefailed.clear();
    int running = 0;
    curl_multi_perform(impl_->multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(impl_->multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      void* priv = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
      int id = static_cast<int>(reinterpret_cast<intptr_t>(priv));
      CURLcode rc = msg->data.result;
      auto it = impl_->active.find(id);
      if (it == impl_->active.end()) continue;
      curl_multi_remove_handle(impl_->multi, it->second->easy);
      done.push_back({id, it->second->finish(rc)});
      impl_->active.erase(it);
    }
    auto now = impl_->clock->now();
    auto nearest = until;
    for (auto it = impl_->active.begin(); it != impl_->active.end();) {
      Transfer& t = *it->second;
      if (!t.head_done && now >= t.head_deadline) {
        TransportError e;
        e.code = CURLE_OPERATION_TIMEDOUT;
        e.text = "operation timed out waiting for the answer";
        e.timeout = true;
        e.connect = timed_out_connecting(t.easy, t.connect_rule);
        curl_multi_remove_handle(impl_->multi, t.easy);
        done.push_back({it->first, Outcome{std::nullopt, e, std::nullopt}});
        it = impl_->active.erase(it);
        continue;
      }
      if (!t.head_done) nearest = std::min(nearest, t.head_deadline);
      if (t.head_done && !t.head_reported && impl_->report_heads) {
        t.head_reported = true;
        impl_->new_heads.push_back(it->first);
      }
      ++it;
    }
    if (!done.empty() || !impl_->new_heads.empty() || now >= until) return done;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(impl_->clock->real_wait(nearest)).count() + 1;
    curl_multi_poll(impl_->multi, nullptr, 0, static_cast<int>(std::clamp<long long>(ms, 1, 1000)), nullptr);
  }
}

}  // namespace zorv::net::http
