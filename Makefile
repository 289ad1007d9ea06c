# The two set-up commands: `make demo` and `make test`. Both install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ifeq ($(CI),true)
  CMAKE_FLAGS += -DTESSALY_WERROR=ON
endif

.PHONY: all deps build test demo sanitize asan tsan fuzz bench screenshots clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

demo: build
	@bash tools/demo.sh $(BUILD)

# The desktop client's pictures in docs/screenshots, under Xvfb (as root in a network namespace).
screenshots: build
	@bash tools/screenshots.sh $(BUILD) docs/screenshots

# ASan+UBSan and TSan builds, each with every test.
sanitize: asan tsan

asan: deps
	@cmake -S . -B build-asan -G Ninja $(CMAKE_FLAGS) -DTESSALY_SANITIZE=address,undefined >/dev/null
	@cmake --build build-asan -j$(JOBS)
	cd build-asan && ctest --output-on-failure -j$(JOBS)

tsan: deps
	@cmake -S . -B build-tsan -G Ninja $(CMAKE_FLAGS) -DTESSALY_SANITIZE=thread >/dev/null
	@cmake --build build-tsan -j$(JOBS)
	cd build-tsan && TSAN_OPTIONS="suppressions=$(CURDIR)/tools/tsan.supp $(TSAN_OPTIONS)" ctest --output-on-failure -j$(JOBS)

# Each libFuzzer target for FUZZ_SECONDS (default 60).
FUZZ_SECONDS ?= 60
fuzz:
	@bash scripts/install-deps.sh clang libclang-rt-14-dev
	@CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTESSALY_FUZZ=ON -DTESSALY_SANITIZE=address,undefined >/dev/null
	@cmake --build build-fuzz -j$(JOBS) --target hive_fuzz xml_fuzz csp_config_fuzz key_file_fuzz gif_fuzz gateway_answer_fuzz client_log_fuzz line_file_fuzz route_file_fuzz
	@for f in build-fuzz/bin/*_fuzz; do \
	  name=$$(basename $$f _fuzz); seeds=fuzz/corpus/$$name; [ -d $$seeds ] || seeds=; \
	  work=$$(mktemp -d); echo "== $$f"; \
	  $$f -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 $$work $$seeds 2>&1 | grep -E 'stat::number_of_executed_units|ERROR|SUMMARY'; \
	  rm -rf $$work; done

bench: build
	$(BUILD)/bin/md5_bench
	$(BUILD)/bin/log_bench
	QT_QPA_PLATFORM=offscreen $(BUILD)/bin/syslog_bench
	$(BUILD)/bin/xml_bench
	bash bench/road_bench.sh $(BUILD)
	bash bench/tunnel_bench.sh $(BUILD)

clean:
	rm -rf build build-asan build-tsan build-fuzz
