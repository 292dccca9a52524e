# Nimbrel: `make run` builds and starts the program, `make test` builds and runs every test,
# `make install PREFIX=…` installs it (default /usr/local), `make uninstall` removes it again.
# Building installs what it needs first (scripts/setup.sh): `make run`, `make program` and
# `make install` what the program needs, the targets that build or run tests the test tools too.

BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
TSAN_BUILD ?= build-tsan
JOBS := $(shell nproc)
PREFIX ?= /usr/local

# What the page build reads; dist/ is built again only when one of these is newer than it.
PAGE_SOURCES := $(shell find pages/src pages/public pages/index.html pages/vite.config.js \
  pages/package.json pages/package-lock.json -type f 2>/dev/null)

.PHONY: all setup setup-test pages build build-asan build-tsan program run install uninstall test clean fuzz-build fuzz fuzz-check

all: build

setup:
	@scripts/setup.sh run

setup-test:
	@scripts/setup.sh test

pages: setup dist/index.html

# Vite empties dist/ and writes index.html anew, so its time stamp is the build's.
dist/index.html: $(PAGE_SOURCES) | setup
	@cd pages && npm run --silent build

# Configured once; after that ninja runs cmake again itself when a CMake file changes.
# Configured by `make run` on a machine without the test packages, the build has no tests
# until `make build` configures it again with them required.
REQUIRE_TESTS ?= OFF
build: REQUIRE_TESTS := ON
$(BUILD)/build.ninja:
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBREL_REQUIRE_TESTS=$(REQUIRE_TESTS) >/dev/null

$(ASAN_BUILD)/build.ninja:
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNIMBREL_SANITIZE=ON -DNIMBREL_GUI=OFF \
	  -DNIMBREL_REQUIRE_TESTS=ON >/dev/null

build: setup-test pages $(BUILD)/build.ninja
	@grep -qx 'NIMBREL_REQUIRE_TESTS:BOOL=ON' $(BUILD)/CMakeCache.txt || \
	  cmake -S . -B $(BUILD) -DNIMBREL_REQUIRE_TESTS=ON >/dev/null
	@ninja -C $(BUILD) -j $(JOBS)

build-asan: setup-test pages $(ASAN_BUILD)/build.ninja
	@ninja -C $(ASAN_BUILD) -j $(JOBS) unit_tests

# The libFuzzer targets (clang, ASan+UBSan). `make fuzz` fuzzes each for FUZZ_SECONDS;
# `make fuzz-check` runs each over its checked-in inputs only.
fuzz-build: setup-test pages
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="-O1 -g" \
	  -DNIMBREL_FUZZ=ON -DNIMBREL_GUI=OFF -DBUILD_TESTING=OFF >/dev/null
	@ninja -C $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	@FUZZ_BUILD=$(FUZZ_BUILD) FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz.sh run

fuzz-check: fuzz-build
	@FUZZ_BUILD=$(FUZZ_BUILD) scripts/fuzz.sh check

# ThreadSanitizer: the unit tests and the desktop tests with the program they start.
build-tsan: setup-test pages
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBREL_TSAN=ON -DNIMBREL_REQUIRE_TESTS=ON >/dev/null
	@ninja -C $(TSAN_BUILD) -j $(JOBS)

# The program alone, without the tests.
program: pages $(BUILD)/build.ninja
	@ninja -C $(BUILD) -j $(JOBS) nimbrel

# The display is checked before anything is installed or built.
run:
	@if [ -z "$$DISPLAY" ]; then echo "nimbrel: no X display (DISPLAY is not set); start it inside an X11 session" >&2; exit 1; fi
	@$(MAKE) --no-print-directory program
	@$(BUILD)/nimbrel

install: program
	@cmake --install $(BUILD) --prefix "$(PREFIX)"

# Removes what the last install from this build tree put in place.
uninstall:
	@if [ ! -f $(BUILD)/install_manifest.txt ]; then echo "uninstall: nothing was installed from $(BUILD)" >&2; exit 1; fi
	@# the record has no line break after its last line
	@while IFS= read -r f || [ -n "$$f" ]; do rm -fv "$${DESTDIR}$$f"; done < $(BUILD)/install_manifest.txt
	@rm -f $(BUILD)/install_manifest.txt

test: setup-test
	@scripts/test-all.sh

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(TSAN_BUILD) dist
