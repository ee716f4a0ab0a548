# Each target installs what is missing (scripts/deps.txt), configures with CMake + Ninja and builds.
BUILD ?= build
WERROR ?= OFF
CMAKE_ARGS ?=
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test test-asan bench clean

deps:
	@scripts/ensure-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVLO_WERROR=$(WERROR) $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/kavlo-training

test: build
	@scripts/run-tests.sh $(BUILD)

# Unit tests once more under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKAVLO_SANITIZE=ON -DKAVLO_WERROR=$(WERROR) >/dev/null
	@cmake --build build-asan -j $(JOBS) --target unit_tests
	@scripts/run-tests.sh build-asan -L unit

bench: deps
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVLO_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@bench/run.sh build-bench

clean:
	rm -rf $(BUILD) build-asan build-bench
