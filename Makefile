# Nimbrel: `make run` builds and starts the program, `make test` builds and runs every test.
# Both install what they need first (scripts/setup.sh).

BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
TSAN_BUILD ?= build-tsan
JOBS := $(shell nproc)

.PHONY: all setup pages build build-asan build-tsan run test clean fuzz-build fuzz fuzz-check

all: build

setup:
	@scripts/setup.sh

pages: setup
	@if [ -f pages/package.json ]; then cd pages && npm run --silent build; fi

build: pages
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@ninja -C $(BUILD) -j $(JOBS)

build-asan: pages
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNIMBREL_SANITIZE=ON -DNIMBREL_GUI=OFF >/dev/null
	@ninja -C $(ASAN_BUILD) -j $(JOBS) unit_tests

# The libFuzzer targets (clang, ASan+UBSan). `make fuzz` fuzzes each for FUZZ_SECONDS;
# `make fuzz-check` runs each over its checked-in inputs only.
fuzz-build: pages
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="-O1 -g" \
	  -DNIMBREL_FUZZ=ON -DNIMBREL_GUI=OFF -DBUILD_TESTING=OFF >/dev/null
	@ninja -C $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	@FUZZ_BUILD=$(FUZZ_BUILD) FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz.sh run

fuzz-check: fuzz-build
	@FUZZ_BUILD=$(FUZZ_BUILD) scripts/fuzz.sh check

# ThreadSanitizer: the unit tests and the desktop tests with the program they start.
build-tsan: pages
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBREL_TSAN=ON >/dev/null
	@ninja -C $(TSAN_BUILD) -j $(JOBS)

run: build
	@if [ -z "$$DISPLAY" ]; then echo "nimbrel: no X display (DISPLAY is not set); start it inside an X11 session"; exit 1; fi
	@$(BUILD)/nimbrel

test: setup
	@scripts/test-all.sh

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(TSAN_BUILD) dist
