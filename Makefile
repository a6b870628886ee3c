# Entry points for a fresh clone: `make run` starts the program, `make check`
# runs every test. Both install what is missing from Debian's packages first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build run check clean

deps:
	./scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./scripts/run.sh $(BUILD)/app/velmora

check: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
