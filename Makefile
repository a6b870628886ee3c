# Entry points for a fresh clone on Debian 12 or a derivative. Every target
# first installs what is missing from Debian's packages.
BUILD ?= build
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

.PHONY: deps build run check package check-sanitize check-tsan fuzz bench clean

deps:
	./scripts/install-deps.sh

# Configured for /usr, where the Debian package installs the program.
build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_WITH_GUI=ON -DVELMORA_WITH_BENCH=ON \
	    -DCMAKE_INSTALL_PREFIX=/usr
	cmake --build $(BUILD) -j $(JOBS)

# Starts the program (on a virtual display when there is none).
run: build
	./scripts/run.sh $(BUILD)/app/velmora

# Builds and runs every test.
check: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The portable archive into $(BUILD), and the Debian packages, built by
# dpkg-buildpackage from a copy of the tree, into $(BUILD)/deb.
package: build
	cd $(BUILD) && cpack -G TGZ
	JOBS=$(JOBS) ./scripts/build-deb.sh $(BUILD)/deb

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
check-sanitize: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVELMORA_WITH_BENCH=OFF \
	    -DVELMORA_SANITIZE=address,undefined
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    ctest --output-on-failure -j $(JOBS)

# The logger's tests under ThreadSanitizer.
check-tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DVELMORA_WITH_GUI=OFF -DVELMORA_WITH_BENCH=OFF \
	    -DVELMORA_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS) --target log_test
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -R '^log_test$$'

# Feeds arbitrary bytes to the settings loader, the group-line parser and
# the stream analysers, FUZZ_SECONDS seconds in all.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DVELMORA_WITH_GUI=OFF -DVELMORA_WITH_BENCH=OFF -DBUILD_TESTING=OFF -DVELMORA_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS) --target settings_fuzzer group_line_fuzzer stream_fuzzer
	./scripts/fuzz.sh build-fuzz/tests/fuzz/settings_fuzzer $$(( $(FUZZ_SECONDS) - $(FUZZ_SECONDS) / 3 - $(FUZZ_SECONDS) / 6 ))
	./scripts/fuzz.sh build-fuzz/tests/fuzz/group_line_fuzzer $$(( $(FUZZ_SECONDS) / 3 )) tests/fuzz/group-lines
	./scripts/fuzz.sh build-fuzz/tests/fuzz/stream_fuzzer $$(( $(FUZZ_SECONDS) / 6 )) tests/fuzz/streams

# Builds the benchmarks and prints their figures.
bench: build
	./scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
