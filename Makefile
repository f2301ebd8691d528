# Entry points for a fresh machine: every target installs what it needs first.
# `build` and `test` build everything (tests and fuzz targets included); `run`
# and `demo` build only what they start.
BUILD ?= build
JOBS ?= $(shell nproc)
# Developer builds talk to the loopback control plane of the demo and the tests;
# a release build configures with -DZORV_DEPLOY=default (or its own file).
DEPLOY ?= loopback

# What the app needs to run: the app (its page included) and the core.
APP_TARGETS = zorvvpn zorv_core_bin
# The demo also drives the headless runner against the mock control plane.
DEMO_TARGETS = $(APP_TARGETS) zorvvpn-invoke mockcp

.PHONY: setup configure build app run test demo clean

setup:
	@scripts/setup

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORV_DEPLOY=$(DEPLOY) >/dev/null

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

clean:
	@rm -rf $(BUILD)
