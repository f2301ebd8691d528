#pragma once
// Logging inside the web-view module: it has no logger of its own, so its
// lines go to the shell's through the host it was handed. Before a host is
// set (a test that drives one file of the module alone) nothing is written.
#include <fmt/format.h>

#include "shell/webview.h"

namespace zorv::shell::webkit_log {

inline WebViewHost*& host() {
  static WebViewHost* h = nullptr;
  return h;
}

}  // namespace zorv::shell::webkit_log

#define WKLOG(level, target, ...)                                                                             \
  do {                                                                                                        \
    if (auto* wk_host_ = ::zorv::shell::webkit_log::host(); wk_host_ && wk_host_->log_enabled(level, target)) \
      wk_host_->log(level, target, ::fmt::format(__VA_ARGS__));                                               \
  } while (0)
#define WKLOG_DEBUG(target, ...) WKLOG(::zorv::log::Level::Debug, target, __VA_ARGS__)
#define WKLOG_INFO(target, ...) WKLOG(::zorv::log::Level::Info, target, __VA_ARGS__)
#define WKLOG_WARN(target, ...) WKLOG(::zorv::log::Level::Warn, target, __VA_ARGS__)
#define WKLOG_ERROR(target, ...) WKLOG(::zorv::log::Level::Error, target, __VA_ARGS__)
