# Front door for the README commands; CMake does the building.
BUILD ?= build
JOBS ?= $(shell nproc)
# WERROR=ON turns the project's warnings into errors (CI does).
WERROR ?= OFF
CONFIGURE = cmake -S . -DITEMSIM_WERROR=$(WERROR)
MAKEFLAGS += --no-print-directory

.PHONY: all setup build demo test check sanitize tsan valgrind fuzz tidy format format-check \
	bench bench-reference install deb clean python-test

all: build

setup:
	@sh tools/setup.sh

build:
	@$(CONFIGURE) -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Runs the examples (examples/run.sh) into $(BUILD)/demo, shows the lists and
# where the reports went, and whether the runs gave what the examples test
# expects (examples/expected/).
DEMO = $(BUILD)/demo
demo:
	@$(CONFIGURE) -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target pairweave cotally recordkit
	@sh examples/run.sh $(DEMO) $(BUILD)/pairweave $(BUILD)/cotally $(BUILD)/recordkit
	@echo '== pairweave 1 0.5 1 < examples/sample.txt'
	@cat $(DEMO)/pairweave.out
	@$(call demo_summary,pairweave)
	@echo '== cotally 0.5 0.5 0 < examples/sample.txt'
	@cat $(DEMO)/cotally.out
	@$(call demo_summary,cotally)
	@echo '== examples/ratings.csv through recordkit records, cotally 2 2 0 and recordkit names'
	@cat $(DEMO)/ratings.names.csv
	@sh tests/examples_test.sh . $(DEMO)-check $(BUILD)/pairweave $(BUILD)/cotally \
		$(BUILD)/recordkit && echo '== the same bytes as examples/expected/ (the examples test)'
# demo_summary,program: how many lists, the longest, and where the report is.
demo_summary = awk -F '\t' '{ n = split($$2, e, ","); if (n > m) m = n } \
	END { printf "-- %d lists, the longest with %d neighbours; the report (%d lines of standard error) is in %s\n", \
	NR, m, r, f }' r=$$(wc -l < $(DEMO)/$(1).report) f=$(DEMO)/$(1).report $(DEMO)/$(1).out

test: setup build
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS)
	@$(MAKE) python-test

# The Python package installed as a user installs it, into a venv of
# Debian's Python in $(BUILD)/venv, and its tests against the programs of
# $(BUILD). pytest's "no tests collected" (status 5) fails as any other.
VENV = $(BUILD)/venv
python-test: build
	@test -x $(VENV)/bin/python || /usr/bin/python3 -m venv --system-site-packages $(VENV)
	ITEMSIM_WERROR=$(WERROR) ITEMSIM_JOBS=$(JOBS) $(VENV)/bin/pip install -q --no-build-isolation .
	ITEMSIM_BIN_DIR=$(abspath $(BUILD)) $(VENV)/bin/python -m pytest -q python/tests

# The edit-compile-test loop: everything but the heavy tests.
check: build
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS) -LE heavy

# The same suite under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: setup
	@$(CONFIGURE) -B $(BUILD)-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DITEMSIM_SANITIZE=ON >/dev/null
	@cmake --build $(BUILD)-sanitize -j $(JOBS)
	ctest --test-dir $(BUILD)-sanitize --output-on-failure --no-tests=error -j $(JOBS)

# The suite but its heavy tests under ThreadSanitizer (a report fails a test:
# the programs' standard error is compared, and a reporting test program
# ends with status 66), then the end-to-end tests again on 2, 3 and 8
# threads. Not run: the tests that only build or lint (nothing threaded),
# and the out-of-memory test, whose address-space limit leaves no room for
# ThreadSanitizer's shadow memory.
TSAN_SKIP = RunningOutOfMemory|^man_pages$$|^install_and_package$$|^bench_smoke$$
TSAN_E2E = EndToEnd|Threads|SlowInput
TSAN_CTEST = ctest --test-dir $(BUILD)-tsan --output-on-failure --no-tests=error -j $(JOBS) -LE heavy
tsan: setup
	@$(CONFIGURE) -B $(BUILD)-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DITEMSIM_TSAN=ON >/dev/null
	@cmake --build $(BUILD)-tsan -j $(JOBS)
	$(TSAN_CTEST) -E '$(TSAN_SKIP)'
	for threads in 2 3 8; do \
		OMP_NUM_THREADS=$$threads $(TSAN_CTEST) -R '$(TSAN_E2E)' -E '$(TSAN_SKIP)' || exit 1; \
	done

# The end-to-end tests on small inputs with both programs under valgrind's
# memcheck: an error or a leak changes the exit status the tests expect.
VALGRIND = valgrind -q --error-exitcode=99 --leak-check=full --show-leak-kinds=all \
	--errors-for-leak-kinds=all
valgrind: setup build
	ITEMSIM_TEST_WRAPPER="$(VALGRIND)" $(BUILD)/tests/e2e_test
	ITEMSIM_TEST_WRAPPER="$(VALGRIND)" $(BUILD)/tests/adversarial_test \
		--gtest_filter='*LineEndings*:*Garbage*'
	ITEMSIM_TEST_WRAPPER="$(VALGRIND)" $(BUILD)/tests/recordkit_e2e_test
	ITEMSIM_TEST_WRAPPER="$(VALGRIND)" $(BUILD)/tests/recordkit_hostile_test

# Fuzzes the record reader against a plain reference for FUZZ_TIME seconds
# (FUZZ_FLAGS go to libFuzzer, e.g. -fork=4), then the other fuzzers side by
# side for as long (recordkit's rows and names, the sharded steps against a
# single run, the readers of the steps' files), each with its corpus in
# tests/fuzz/corpus/NAME and its output in $(BUILD)-fuzz/NAME.log; a finding
# is kept in $(BUILD)-fuzz/findings/ and fails the target.
FUZZ_TIME ?= 60
FUZZ_FLAGS ?=
MORE_FUZZERS = recordkit_records_fuzzer recordkit_names_fuzzer shard_steps_fuzzer shard_files_fuzzer
fuzz: setup
	@$(CONFIGURE) -B $(BUILD)-fuzz -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DITEMSIM_FUZZ=ON -DITEMSIM_TESTS=OFF >/dev/null
	@cmake --build $(BUILD)-fuzz -j $(JOBS) --target record_reader_fuzzer $(MORE_FUZZERS)
	@mkdir -p $(BUILD)-fuzz/corpus $(BUILD)-fuzz/findings
	$(BUILD)-fuzz/tests/fuzz/record_reader_fuzzer -max_total_time=$(FUZZ_TIME) -max_len=16384 \
		-print_final_stats=1 -artifact_prefix=$(BUILD)-fuzz/findings/ $(FUZZ_FLAGS) \
		$(BUILD)-fuzz/corpus tests/fuzz/corpus
	@pids=; for f in $(MORE_FUZZERS); do \
		mkdir -p $(BUILD)-fuzz/corpus-$$f; \
		$(BUILD)-fuzz/tests/fuzz/$$f -max_total_time=$(FUZZ_TIME) -max_len=4096 -print_final_stats=1 \
			-artifact_prefix=$(BUILD)-fuzz/findings/$$f- $(FUZZ_FLAGS) $(BUILD)-fuzz/corpus-$$f \
			tests/fuzz/corpus/$$f > $(BUILD)-fuzz/$$f.log 2>&1 & pids="$$pids $$!"; \
	done; status=0; for pid in $$pids; do wait $$pid || status=1; done; \
	for f in $(MORE_FUZZERS); do grep -h 'stat::average_exec_per_sec' $(BUILD)-fuzz/$$f.log | \
		sed "s/^/$$f: /"; done; \
	if [ $$status -ne 0 ]; then tail -n 40 $(BUILD)-fuzz/*_fuzzer.log; exit 1; fi

# clang-tidy (the checks in .clang-tidy) over every source file of the project
# that the build compiles, headers included; any finding fails. The compiler's
# own warnings are the gcc build's to judge (clang's differ), so -Werror is
# taken back here.
TIDY_JOBS ?= $(JOBS)
tidy: setup
	@$(CONFIGURE) -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@sed -n 's|^  "file": "\(.*\)",\{0,1\}$$|\1|p' $(BUILD)/compile_commands.json | sort -u | \
		grep -v '^$(CURDIR)/build' | grep '^$(CURDIR)/' | \
		xargs -P $(TIDY_JOBS) -n 1 clang-tidy-14 -p $(BUILD) --quiet --warnings-as-errors='*' \
			--extra-arg=-Wno-error

# clang-format over the project's C++ sources: format-check fails on any
# change it would make, format makes them.
FORMAT_FILES = git ls-files -z '*.cc' '*.h'
format-check: setup
	@$(FORMAT_FILES) | xargs -0 clang-format-14 --dry-run -Werror
format:
	@$(FORMAT_FILES) | xargs -0 clang-format-14 -i

# Benchmarks against the reference programs; see bench/run.sh for the settings
# (make bench SIZES="S M" PROGRAMS=cotally REF_LIMIT=600 ...).
bench:
	@sh tools/setup.sh bench
	@BUILD=$(BUILD) JOBS=$(JOBS) sh bench/run.sh

# Both programs on the reference inputs (INPUTS=DIR, made by
# ../shared/inputs/make.sh DIR [--xl] [--stream]); see bench/reference.sh.
bench-reference:
	@BUILD=$(BUILD) JOBS=$(JOBS) INPUTS="$(INPUTS)" sh bench/reference.sh

# The programs, recordkit and the manual pages under PREFIX (DESTDIR works
# as usual); the same files as a Debian package in $(BUILD).
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

deb: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(BUILD)-sanitize $(BUILD)-tsan $(BUILD)-fuzz
