# Front door. `make run` and `make test` do every set-up step on a fresh Debian 12.
JOBS      ?= $(shell nproc)
BUILD     ?= build/release
TESTBUILD ?= build/test
CONF      ?= conf/vantreld.yaml

.PHONY: all deps build run test bench clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTRELD_TESTS=OFF

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target vantreld

# Starts (or reuses) the private MariaDB under var/, then serves with conf/vantreld.yaml.
run: build
	@scripts/mariadb-local start var/mariadb 3307 >/dev/null
	$(BUILD)/src/vantreld -conf $(CONF)

$(TESTBUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(TESTBUILD) -DCMAKE_BUILD_TYPE=Debug -DVANTRELD_SANITIZE=ON

test: deps $(TESTBUILD)/CMakeCache.txt
	cmake --build $(TESTBUILD) -j $(JOBS)
	cd $(TESTBUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: deps
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DVANTRELD_TESTS=OFF -DVANTRELD_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	bench/run build/bench

clean:
	rm -rf build
