# The two set-up commands: `make run` starts the virtual unit, `make test`
# builds and runs every test. `make target` builds the board's static armhf
# daemon, `make test-arm` runs the unit and integration tests built for armhf
# on an emulated ARM CPU (qemu-arm). Other presets: make build
# PRESET=target|sim-arm|asan|tsan.
PRESET ?= sim
BUILD  := build/$(PRESET)
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)
# Tests mostly wait (for the unit, its emulators, its timers), so more of them
# run at once than there are cores.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 3 )))
RUN_ARGS ?=
# `make run` forwards the unit's web console to https://localhost:$(WEB_PORT)
# unless RUN_ARGS names a --web-port of its own.
WEB_PORT ?= 8443
RUN_WEB_ARGS := $(if $(findstring --web-port,$(RUN_ARGS)),,--web-port $(WEB_PORT))

.PHONY: all build run fleet bench-fleet test test-arm test-asan test-tsan target format clean bench bench-web deps fuzz fuzz-ci powercut soak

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

# The virtual unit needs only its programs (and txctl to ask it), not the tests.
UNIT_PROGRAMS := txsim txctrl txpanel codec_emu peer_emu wifi_emu camera_emu nsrun txctl \
                 $(if $(wildcard tools/txweb/CMakeLists.txt),txweb)

run: deps
	$(MAKE) build/sim/build.ninja PRESET=sim
	cmake --build build/sim -j $(JOBS) --target $(UNIT_PROGRAMS)
	@port=$$(echo " $(RUN_WEB_ARGS) $(RUN_ARGS) " | sed -n 's/.* --web-port \([0-9][0-9]*\) .*/\1/p'); \
	if [ -n "$$port" ]; then \
	  echo "Web console: https://localhost:$$port (the unit's own self-signed certificate)."; \
	  echo "First visit: enter the code the front panel shows under System > Web access,"; \
	  echo "or the one 'build/sim/tools/txctl --dir DIR web-code' prints (DIR: the sandbox)."; \
	fi
	build/sim/sim/txsim/txsim $(RUN_WEB_ARGS) $(RUN_ARGS)

# Many virtual units and one Prometheus on this PC (docs/fleet.md); FLEET_ARGS
# for sim/fleet's other options (--dir, --scrape-interval, ...).
N ?= 10
fleet: deps
	$(MAKE) build/sim/build.ninja PRESET=sim
	cmake --build build/sim -j $(JOBS) --target $(UNIT_PROGRAMS)
	sim/fleet -n $(N) $(FLEET_ARGS)

# How many units one PC carries, with their Prometheus (docs/fleet.md):
# `make bench-fleet FLEET_SIZES="10 25"`. About a minute per size.
FLEET_SIZES ?= 10 25 50
bench-fleet: deps
	$(MAKE) build/sim/build.ninja PRESET=sim
	cmake --build build/sim -j $(JOBS) --target $(UNIT_PROGRAMS)
	bench/fleet $(FLEET_SIZES)

test: deps
	$(MAKE) build PRESET=sim
	ctest --test-dir build/sim --output-on-failure -j $(TEST_JOBS) --timeout 300

# The armhf build of the unit and integration tests, each run by qemu-arm
# inside the private namespaces of nsrun (docs/board.md).
test-arm: deps
	$(MAKE) build PRESET=sim-arm
	ctest --test-dir build/sim-arm --output-on-failure -j $(JOBS) --timeout 600

test-asan:
	$(MAKE) build PRESET=asan
	scripts/sanitizer-check build/asan --output-on-failure -j $(TEST_JOBS) --timeout 600

test-tsan:
	$(MAKE) build PRESET=tsan
	scripts/sanitizer-check build/tsan --output-on-failure -j $(TEST_JOBS) --timeout 600

# The board's daemon: build/target/src/txctrl, static armhf (docs/board.md).
target: deps
	$(MAKE) build PRESET=target

# Every fuzz target (fuzz/) for FUZZ_SECONDS each, one at a time; prints the
# executions and coverage of each. fuzz-ci is the short run CI makes.
FUZZ_SECONDS ?= 60
fuzz: deps
	$(MAKE) build/fuzz/build.ninja PRESET=fuzz
	cmake --build build/fuzz -j $(JOBS) --target fuzz_targets
	fuzz/run.sh $(FUZZ_SECONDS)

fuzz-ci:
	$(MAKE) fuzz FUZZ_SECONDS=10

format:
	find src sim tests bench fuzz -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build

# Speed and memory figures (not pass/fail), one table (figure, value, goal):
# the idle unit's processor use and wake-ups against a 5 ms loop, one idle
# pass of the supervision loop, front-panel presses from idle (counted, release
# to new screen), peer command to codec queue message, the
# camera serial bridge, and a scripted minute of work in the whole unit
# (allocations after start-up, button to LCD, streaming CPU, resident memory).
# The table is also left in build/sim/bench/table.md. About four minutes.
BENCH_TABLE := build/sim/bench/table.md
bench:
	$(MAKE) build PRESET=sim
	@printf '| figure | value | goal |\n|---|---|---|\n' > $(BENCH_TABLE)
	build/sim/bench/idle_cpu 10 >> $(BENCH_TABLE)
	build/sim/bench/panel_press 100 >> $(BENCH_TABLE)
	build/sim/sim/nsrun/nsrun build/sim/bench/peer_to_codec 300 >> $(BENCH_TABLE)
	build/sim/sim/nsrun/nsrun build/sim/bench/serial_bridge 10 >> $(BENCH_TABLE)
	build/sim/bench/work_minute 60 >> $(BENCH_TABLE) 2> build/sim/bench/work_minute.log
	@if [ -x build/sim/bench/supervision_pass_bench ]; then \
	  build/sim/sim/nsrun/nsrun build/sim/bench/supervision_pass_bench --benchmark_min_time=0.2 2>/dev/null | \
	  awk '/^BM_IdlePass/ {printf "| one idle supervision pass (virtual clock, pauses not counted) | %s %s | - |\n", $$2, $$3}' >> $(BENCH_TABLE); \
	else echo "supervision_pass_bench not built (Google Benchmark not installed)"; fi
	@echo; echo "Machine: $$(nproc) cores, $$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load $$(cut -d' ' -f1-3 /proc/loadavg)"; echo
	@cat $(BENCH_TABLE)

# The web console's server (txweb) in a virtual unit: processor use with no
# client and with five console pages open (Debian's chromium, playwright-core
# from tools/txweb's lockfile), page load times, the assets' sizes; then the
# board build's resident memory under qemu-arm (when `make target` built it).
# Table left in build/sim/bench/web_table.md. About four minutes.
WEB_BENCH_TABLE := build/sim/bench/web_table.md
ARM_TXWEB := build/target/tools/txweb/txweb
bench-web:
	$(MAKE) build/sim/build.ninja PRESET=sim
	cmake --build build/sim -j $(JOBS) --target $(UNIT_PROGRAMS)
	@mkdir -p build/sim/bench
	@printf '| figure | value | goal |\n|---|---|---|\n' > $(WEB_BENCH_TABLE)
	node bench/txweb_console.mjs --txsim build/sim/sim/txsim/txsim --modules tools/txweb/node_modules \
	  --www build/sim/tools/txweb/www >> $(WEB_BENCH_TABLE)
	@if [ -x $(ARM_TXWEB) ]; then \
	  python3 bench/txweb_arm_rss.py --txsim build/sim/sim/txsim/txsim --txweb $(ARM_TXWEB) \
	    --www build/sim/tools/txweb/www >> $(WEB_BENCH_TABLE); \
	else echo "$(ARM_TXWEB) not built (make target): no armhf figures"; fi
	@echo; echo "Machine: $$(nproc) cores, $$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load $$(cut -d' ' -f1-3 /proc/loadavg)"; echo
	@cat $(WEB_BENCH_TABLE)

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
