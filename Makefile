# Entry points for a fresh machine: every target installs what it needs first.
# `build` and `test` build everything (tests and fuzz targets included); `run`
# and `demo` build only what they start.
BUILD ?= build
JOBS ?= $(shell nproc)
# Developer builds talk to the loopback control plane of the demo and the tests;
# a release build configures with -DZORV_DEPLOY=default (or its own file).
DEPLOY ?= loopback

# What the app needs to run: the app (its page included), the core and the
# rule sets of its resource directory.
APP_TARGETS = zorvvpn zorv_core_bin zorv_rulesets
# The demo also drives the headless runner against the mock control plane.
DEMO_TARGETS = $(APP_TARGETS) zorvvpn-invoke mockcp
# `make install` puts the app, stripped, into $(DESTDIR)$(PREFIX); `make deb`
# packs the same tree (under /usr, stripped too) into $(BUILD)/packages/.
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: setup configure build app run test demo install deb bench clean

setup:
	@scripts/setup

# A configured tree re-runs CMake by itself when a CMakeLists changes; it is
# configured again here only when new or for another deployment.
configure: setup
	@if [ ! -f $(BUILD)/build.ninja ] || ! grep -qx 'ZORV_DEPLOY:STRING=$(DEPLOY)' $(BUILD)/CMakeCache.txt; then \
	  cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORV_DEPLOY=$(DEPLOY) >/dev/null; fi

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

app: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(APP_TARGETS)

run: app
	@$(BUILD)/zorvvpn

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	@scripts/demo

install: configure
	@cmake --build $(BUILD) -j $(JOBS) --target zorv_install_parts
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --strip

deb: configure
	@cmake --build $(BUILD) -j $(JOBS) --target zorv_install_parts
	@cd $(BUILD) && cpack -G DEB
	@ls $(BUILD)/packages/*.deb

# Every benchmark, one after the other (see bench/README.md); each binds fixed
# loopback ports, so each runs in a private network namespace.
WINDOW_BENCHES = bench-connect bench-memory bench-startup bench-soak
bench: configure
	@cmake --build $(BUILD) -j $(JOBS) --target smart_connect_bench zorv_bench_load zorv_core_bin zorvvpn-e2e zorv_bare_window zorv_paint_probe mockcp
	@unshare -n sh -c 'ip link set lo up && $(BUILD)/bench-bin/smart_connect_bench'
	@for t in $(WINDOW_BENCHES); do cmake --build $(BUILD) --target $$t || exit 1; done
	@unshare -n sh -c 'ip link set lo up && cmake --build $(BUILD) --target bench-core'

clean:
	@rm -rf $(BUILD)
