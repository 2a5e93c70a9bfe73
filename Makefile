# The two set-up commands: `make run` starts the virtual unit, `make test`
# builds and runs every test. Other presets: make build PRESET=target|asan|tsan.
PRESET ?= sim
BUILD  := build/$(PRESET)
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)
RUN_ARGS ?=

.PHONY: all build run test test-asan test-tsan target format clean bench deps powercut soak

all: build

# Installs the Debian packages that are missing (scripts/install-deps, the one
# package list, also used by .ci/run).
deps:
	scripts/install-deps

$(BUILD)/build.ninja:
	scripts/install-deps
	cmake --preset $(PRESET)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The virtual unit needs only its programs, not the tests.
UNIT_PROGRAMS := txsim txctrl txpanel codec_emu peer_emu wifi_emu camera_emu nsrun

run: deps
	$(MAKE) build/sim/build.ninja PRESET=sim
	cmake --build build/sim -j $(JOBS) --target $(UNIT_PROGRAMS)
	build/sim/sim/txsim/txsim $(RUN_ARGS)

test: deps
	$(MAKE) build PRESET=sim
	ctest --test-dir build/sim --output-on-failure -j $(JOBS) --timeout 300

test-asan:
	$(MAKE) build PRESET=asan
	ctest --test-dir build/asan --output-on-failure -j $(JOBS) --timeout 600

test-tsan:
	$(MAKE) build PRESET=tsan
	ctest --test-dir build/tsan --output-on-failure -j $(JOBS) --timeout 600

target:
	$(MAKE) build PRESET=target

format:
	find src sim tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build

# Speed and memory figures (not pass/fail): one idle pass of the supervision
# loop, the idle unit's processor use, and the camera serial bridge.
bench:
	$(MAKE) build PRESET=sim
	build/sim/sim/nsrun/nsrun build/sim/bench/supervision_pass_bench
	build/sim/bench/idle_cpu 5
	build/sim/sim/nsrun/nsrun build/sim/bench/serial_bridge 10

# Power cuts at random moments while the panel and the peer change settings:
# after each, the unit must start on the record before or after the change.
CUTS ?= 500
powercut:
	$(MAKE) build/sim/build.ninja PRESET=sim
	cmake --build build/sim -j $(JOBS) --target powercut
	build/sim/tests/powercut --cuts $(CUTS)

# Random events on every socket for MINUTES; fails when the daemon's memory,
# descriptors or threads grow within one life, or the unit stops answering.
MINUTES ?= 30
soak:
	$(MAKE) build/sim/build.ninja PRESET=sim
	cmake --build build/sim -j $(JOBS) --target soak
	build/sim/tests/soak --minutes $(MINUTES)
