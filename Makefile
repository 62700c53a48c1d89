# Front door for the README commands; CMake does the building.
BUILD ?= build
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory

.PHONY: all setup build demo test sanitize bench clean

all: build

setup:
	@sh tools/setup.sh

build:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

demo:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target pairweave cotally
	@echo '== pairweave 1 0.5 1 < examples/sample.txt'
	@$(BUILD)/pairweave 1 0.5 1 < examples/sample.txt
	@echo '== cotally 0.5 0.5 0 < examples/sample.txt'
	@$(BUILD)/cotally 0.5 0.5 0 < examples/sample.txt

test: setup build
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS)

# The same suite under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: setup
	@cmake -S . -B $(BUILD)-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DITEMSIM_SANITIZE=ON >/dev/null
	@cmake --build $(BUILD)-sanitize -j $(JOBS)
	ctest --test-dir $(BUILD)-sanitize --output-on-failure --no-tests=error -j $(JOBS)

# Benchmarks against the reference programs; see bench/run.sh for the settings
# (make bench SIZES="S M" PROGRAMS=cotally REF_LIMIT=600 ...).
bench:
	@sh tools/setup.sh bench
	@BUILD=$(BUILD) JOBS=$(JOBS) sh bench/run.sh

clean:
	rm -rf $(BUILD) $(BUILD)-sanitize
