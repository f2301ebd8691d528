#pragma once
// A shell and a tray icon that record what the tray asks of them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/shell.h"
#include "tray/events.h"

namespace tray_test {

class FakeShell final : public zorv::dispatch::Shell {
 public:
  void show_main_window() override { ++shows; }
  void hide_window_of(int) override {}
  void request_exit(int code) override {
    std::lock_guard lock(mu);
    exits.push_back(code);
  }
  void emit(std::string_view event, const std::string& payload) override {
    std::lock_guard lock(mu);
    events.push_back(std::string(event) + " " + payload);
  }
  std::vector<std::string> emitted() {
    std::lock_guard lock(mu);
    return events;
  }
  std::atomic<int> shows{0};
  std::mutex mu;
  std::vector<int> exits;
  std::vector<std::string> events;
};

struct FakeMenu final : zorv::tray::NativeMenu {
  std::vector<zorv::tray::Item> items;
};

class FakeIcon final : public zorv::tray::TrayIcon {
 public:
  zorv::Result<std::unique_ptr<zorv::tray::NativeMenu>, std::string> build_menu(
      const std::vector<zorv::tray::Item>& items) override {
    std::lock_guard lock(mu);
    ++builds;
    if (fail_build) return zorv::fail(std::string("no menu today"));
    auto m = std::make_unique<FakeMenu>();
    m->items = items;
    return std::unique_ptr<zorv::tray::NativeMenu>(std::move(m));
  }
  zorv::Status<std::string> set_menu(std::unique_ptr<zorv::tray::NativeMenu> m) override {
    std::lock_guard lock(mu);
    if (fail_set) return zorv::fail(std::string("icon is busy"));
    menu = static_cast<FakeMenu*>(m.get())->items;
    ++menus_set;
    return zorv::Unit{};
  }
  zorv::Status<std::string> set_tooltip(const std::string& text) override {
    std::lock_guard lock(mu);
    tooltips.push_back(text);
    cv.notify_all();
    return zorv::Unit{};
  }
  // Every rebuild ends with the tooltip; waits (generously) for `n` of them.
  bool wait_tooltips(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return tooltips.size() >= n; });
  }
  size_t tooltip_count() {
    std::lock_guard lock(mu);
    return tooltips.size();
  }

  std::mutex mu;
  std::condition_variable cv;
  bool fail_build = false, fail_set = false;
  int builds = 0, menus_set = 0;
  std::vector<zorv::tray::Item> menu;
  std::vector<std::string> tooltips;
};

}  // namespace tray_test
