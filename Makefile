# Entry points for a fresh machine: every target installs what it needs first.
BUILD ?= build
JOBS ?= $(shell nproc)
# Developer builds talk to the loopback control plane of the demo and the tests;
# a release build configures with -DZORV_DEPLOY=default (or its own file).
DEPLOY ?= loopback

.PHONY: setup configure build run test demo clean

setup:
	@scripts/setup

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORV_DEPLOY=$(DEPLOY) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@$(BUILD)/zorvvpn

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

demo: build
	@scripts/demo

clean:
	@rm -rf $(BUILD)
