# Front door. `make run` and `make test` do every set-up step on a fresh Debian 12.
JOBS      ?= $(shell nproc)
BUILD     ?= build/release
TESTBUILD ?= build/test
CONF      ?= conf/vantreld.yaml

.PHONY: all deps build gui run demo install deb test test-tsan bench fuzz fuzz-build clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTRELD_TESTS=OFF

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target vantreld

# The web GUI into build/ui (conf/vantreld.yaml's gui_path); skipped when unchanged.
gui: deps
	scripts/gui-build build/ui

# Starts (or reuses) the private MariaDB under var/ (its data kept across runs), writes
# $(RUNCONF): $(CONF) with the dsn port of the server actually started (the script
# takes another port when 3307 is busy), prints the address to open and runs the
# service with it. `make demo` does the same and also posts sample calls
# (scripts/demo-data) once the service answers.
RUNCONF   ?= var/vantreld.yaml
define start_service
	@mkdir -p var
	@port=$$(scripts/mariadb-local start var/mariadb 3307) && \
	  sed -E '/^dsn:/,/^[^[:space:]#]/ s/^([[:space:]]+port:)[[:space:]]*[0-9]+/\1 '"$$port"'/' $(CONF) > $(RUNCONF) && \
	  echo "make $@: MariaDB on 127.0.0.1:$$port, configuration $(RUNCONF)" >&2
	@web=http://127.0.0.1:$$(sed -nE 's/^port:[[:space:]]*([0-9]+).*/\1/p' $(RUNCONF)) && \
	  echo "make $@: open $$web/" >&2 && \
	  $(1) \
	  exec $(BUILD)/src/vantreld -conf $(RUNCONF)
endef

run: build gui
	$(call start_service,)

demo: build gui
	$(call start_service,{ scripts/demo-data $$web & } &&)

# The release binary and its GUI (built into $(BUILD)/ui, where the install rules take it
# from) installed by cmake --install: bin/vantreld, share/vantreld/ui, the configuration
# (/etc/vantreld when PREFIX is /usr, else PREFIX/etc/vantreld) and the systemd unit
# lib/systemd/system/vantreld.service, all below DESTDIR when it is given.
PREFIX    ?= /usr/local
DESTDIR   ?=
install: build
	scripts/gui-build $(BUILD)/ui
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# The same install under /usr as a Debian package (CPack, cmake/Package.cmake), written
# to $(BUILD)/deb.
deb: build
	scripts/gui-build $(BUILD)/ui
	cpack --config $(BUILD)/CPackConfig.cmake -B $(BUILD)/deb

$(TESTBUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(TESTBUILD) -DCMAKE_BUILD_TYPE=Debug -DVANTRELD_SANITIZE=ON

# The fuzz targets (tests/fuzz) in a clang build of their own; `make test` runs each
# for FUZZ_TEST_SECONDS, `make fuzz` for FUZZ_SECONDS.
FUZZBUILD ?= build/fuzz
FUZZ_SECONDS ?= 600
FUZZ_TEST_SECONDS ?= 20

$(FUZZBUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(FUZZBUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTRELD_TESTS=OFF -DVANTRELD_FUZZ=ON \
	  -DCMAKE_CXX_COMPILER=clang++-14

fuzz-build: deps $(FUZZBUILD)/CMakeCache.txt
	cmake --build $(FUZZBUILD) -j $(JOBS) --target fuzz_targets

test: deps $(TESTBUILD)/CMakeCache.txt fuzz-build
	cmake --build $(TESTBUILD) -j $(JOBS)
	cd $(TESTBUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600
	tests/fuzz/run $(FUZZBUILD) $(FUZZ_TEST_SECONDS)

fuzz: fuzz-build
	tests/fuzz/run $(FUZZBUILD) $(FUZZ_SECONDS)

# The tests that run threads (CTest label tsan, built as the target tsan_tests) under
# ThreadSanitizer in their own build tree; kept out of `test` for its build time.
TSANBUILD ?= build/tsan
$(TSANBUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(TSANBUILD) -DCMAKE_BUILD_TYPE=Debug -DVANTRELD_TSAN=ON

test-tsan: deps $(TSANBUILD)/CMakeCache.txt
	cmake --build $(TSANBUILD) -j $(JOBS) --target tsan_tests
	cd $(TSANBUILD) && \
	  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  ctest -L tsan --output-on-failure -j $(JOBS) --timeout 900

bench: deps
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DVANTRELD_TESTS=OFF -DVANTRELD_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	bench/run build/bench

clean:
	rm -rf build
