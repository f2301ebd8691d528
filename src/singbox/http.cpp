#include "singbox/http.h"

#include <curl/curl.h>

#include <cctype>
#include <mutex>
#include <string_view>

namespace zorv::singbox::http {

namespace {
size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// Follows the answer heads as they arrive. Interim heads (1xx) and redirects
// that the client follows are passed over; at the end of the final head the
// status is kept, and when the body is not wanted the transfer ends there: an
// answer whose body is slow or endless has still answered.
struct Head {
  bool stop_at_head = false;
  long code = 0;
  bool location = false;
  bool ended_here = false;  // we ended the transfer at the head
  uint16_t status = 0;
};
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<Head*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.substr(0, 5) == "HTTP/") {
    h->code = 0;
    h->location = false;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1; i < line.size() && i <= sp + 3 && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
        h->code = h->code * 10 + (line[i] - '0');
    }
  } else if (starts_with_nocase(line, "location:")) {
    h->location = true;
  } else if (line == "\r\n" || line == "\n") {
    if (h->code >= 100 && h->code < 200) return len;
    if (h->code >= 300 && h->code < 400 && h->location) return len;
    h->status = static_cast<uint16_t>(h->code);
    if (h->stop_at_head) {
      h->ended_here = true;
      return 0;  // ends the transfer; the error code it reports is ours, not the server's
    }
  }
  return len;
}
}  // namespace

Outcome perform(const Request& req) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Outcome out;
  CURL* c = curl_easy_init();
  if (!c) {
    out.error = "curl_easy_init failed";
    return out;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, req.timeout_ms);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // The URL may come from the page: HTTP and HTTPS only, never a local file
  // or another protocol, also not through a redirect.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // The proxy's answer to a tunnel request is not the site's answer.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  Head head;
  head.stop_at_head = !req.read_body;
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &head);
  if (req.proxy) {
    curl_easy_setopt(c, CURLOPT_PROXY, req.proxy->c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  } else {
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  }
  if (req.read_body) {
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
  } else {
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  }
  curl_slist* headers = nullptr;
  const std::string body = req.json_body.value_or("");  // must outlive the transfer
  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    if (req.json_body) headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  }
  CURLcode rc = curl_easy_perform(c);
  if (head.ended_here) {
    out.answered = true;
    out.status = head.status;
  } else if (rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    out.answered = true;
    out.status = static_cast<uint16_t>(status);
  } else {
    out.timeout = rc == CURLE_OPERATION_TIMEDOUT;
    out.connect = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_COULDNT_RESOLVE_HOST;
    out.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return out;
}

}  // namespace zorv::singbox::http
