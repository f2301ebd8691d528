#pragma once
// The decision flow's collaborators in the application: the control-plane
// client's subscription download, the engine with its controller and the
// egress test, and the system clock. Every call blocks; the flow runs on a
// worker of the blocking pool.
#include <lkgc/flow.h>

#include <chrono>
#include <optional>
#include <string>

namespace zorv::api {
class Client;
}
namespace zorv::singbox {
class Engine;
}

namespace zorv::connectflow {

class RealControlPlane final : public lkgc::ControlPlane {
 public:
  RealControlPlane(api::Client& client, std::string api_base, std::string user_uuid, std::optional<std::string> sub_url)
      : client_(client),
        api_base_(std::move(api_base)),
        user_uuid_(std::move(user_uuid)),
        sub_url_(std::move(sub_url)) {}
  // The client's own per-base time-outs bound the download; `timeout` adds nothing.
  lkgc::Result<lkgc::Fetched, lkgc::FetchError> fetch_config(std::chrono::milliseconds timeout) override;

 private:
  api::Client& client_;
  std::string api_base_, user_uuid_;
  std::optional<std::string> sub_url_;
};

class RealCore final : public lkgc::Core {
 public:
  RealCore(singbox::Engine& engine, bool tun_mode) : engine_(engine), tun_mode_(tun_mode) {}
  // The engine's start includes its 1.5 s survival wait.
  lkgc::Result<void, std::string> start(std::string_view config_json) override;
  lkgc::Result<void, std::string> select(std::string_view tag) override;
  bool egress_ok() override;
  void stop() override;

 private:
  singbox::Engine& engine_;
  bool tun_mode_;
};

class WallClock final : public lkgc::Clock {
 public:
  std::int64_t now() override;
};

// "http://127.0.0.1:{port}".
std::string local_proxy_url(std::uint16_t port);

}  // namespace zorv::connectflow
