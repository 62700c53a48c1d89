# Front door for the README commands; CMake does the building.
BUILD ?= build
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory

.PHONY: all setup build demo test sanitize valgrind fuzz bench install deb clean

all: build

setup:
	@sh tools/setup.sh

build:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

demo:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target pairweave cotally recordkit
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

# The end-to-end tests on small inputs with both programs under valgrind's
# memcheck: an error or a leak changes the exit status the tests expect.
VALGRIND = valgrind -q --error-exitcode=99 --leak-check=full --show-leak-kinds=all \
	--errors-for-leak-kinds=all
valgrind: setup build
	ITEMSIM_TEST_WRAPPER="$(VALGRIND)" $(BUILD)/tests/e2e_test
	ITEMSIM_TEST_WRAPPER="$(VALGRIND)" $(BUILD)/tests/adversarial_test \
		--gtest_filter='*LineEndings*:*Garbage*'
	ITEMSIM_TEST_WRAPPER="$(VALGRIND)" $(BUILD)/tests/recordkit_e2e_test

# Fuzzes the record reader against a plain reference for FUZZ_TIME seconds
# (FUZZ_FLAGS go to libFuzzer, e.g. -fork=4); a finding is kept in
# $(BUILD)-fuzz/findings/ and fails the target.
FUZZ_TIME ?= 60
FUZZ_FLAGS ?=
fuzz: setup
	@cmake -S . -B $(BUILD)-fuzz -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DITEMSIM_FUZZ=ON -DITEMSIM_TESTS=OFF >/dev/null
	@cmake --build $(BUILD)-fuzz -j $(JOBS) --target record_reader_fuzzer
	@mkdir -p $(BUILD)-fuzz/corpus $(BUILD)-fuzz/findings
	$(BUILD)-fuzz/tests/fuzz/record_reader_fuzzer -max_total_time=$(FUZZ_TIME) -max_len=16384 \
		-print_final_stats=1 -artifact_prefix=$(BUILD)-fuzz/findings/ $(FUZZ_FLAGS) \
		$(BUILD)-fuzz/corpus tests/fuzz/corpus

# Benchmarks against the reference programs; see bench/run.sh for the settings
# (make bench SIZES="S M" PROGRAMS=cotally REF_LIMIT=600 ...).
bench:
	@sh tools/setup.sh bench
	@BUILD=$(BUILD) JOBS=$(JOBS) sh bench/run.sh

# The programs, recordkit and the manual pages under PREFIX (DESTDIR works
# as usual); the same files as a Debian package in $(BUILD).
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

deb: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(BUILD)-sanitize $(BUILD)-fuzz
