#include "connectflow/adapters.h"

#include "api/client.h"
#include "api/egress.h"
#include "singbox/engine.h"
#include "singbox/probes.h"

namespace zorv::connectflow {

lkgc::Result<lkgc::Fetched, lkgc::FetchError> RealControlPlane::fetch_config(std::chrono::milliseconds) {
  auto r = client_.fetch_subscription_full(api_base_, user_uuid_, sub_url_);
  if (auto* ok = std::get_if<api::SubFetch>(&r)) {
    lkgc::Fetched f;
    f.sub_expire = ok->expire;
    f.config_json = std::move(ok->body);
    f.notice = std::move(ok->notice);
    f.attempts = ok->attempts;
    f.endpoint_kind = static_cast<lkgc::EndpointKind>(ok->endpoint_kind);
    return f;
  }
  const auto& e = std::get<api::SubFetchError>(r);
  if (const auto* u = std::get_if<api::SubUnreachable>(&e))
    return lkgc::err(lkgc::FetchError{lkgc::FetchUnreachable{u->attempts, u->cls}});
  const auto& rej = std::get<api::SubRejected>(e);
  return lkgc::err(lkgc::FetchError{lkgc::FetchRejected{rej.http, rej.message}});
}

lkgc::Result<void, std::string> RealCore::start(std::string_view config_json) {
  auto st = engine_.start(config_json, tun_mode_);
  if (!st.ok()) return lkgc::err(st.error().outermost());
  return {};
}

lkgc::Result<void, std::string> RealCore::select(std::string_view tag) {
  auto st = singbox::clash_select(engine_, std::string(tag));
  if (!st.ok()) return lkgc::err(st.error().outermost());
  return {};
}

bool RealCore::egress_ok() {
  auto r = api::test_proxy(engine_.config(), local_proxy_url(engine_.listen_port()));
  return r.status >= 200 && r.status <= 299;
}

void RealCore::stop() { (void)engine_.stop(); }

std::int64_t WallClock::now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return secs.count() < 0 ? 0 : secs.count();
}

std::string local_proxy_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace zorv::connectflow
