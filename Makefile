# Front door for the README commands; CMake does the building.
BUILD ?= build
JOBS ?= $(shell nproc)
# WERROR=ON turns the project's warnings into errors (CI does).
WERROR ?= OFF
CONFIGURE = cmake -S . -DITEMSIM_WERROR=$(WERROR)
MAKEFLAGS += --no-print-directory

.PHONY: all setup build demo test check sanitize tsan valgrind valgrind-e2e valgrind-adversarial \
	valgrind-recordkit valgrind-hostile fuzz fuzz-build fuzz-campaign tidy format format-check \
	bench bench-reference bench-huge-record install deb clean python-test

all: build

setup:
	@sh tools/setup.sh

# With the tests, also in a tree that pip install . made first without them.
build:
	@$(CONFIGURE) -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DITEMSIM_TESTS=ON >/dev/null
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
# Debian's Python in $(BUILD)/venv (setup.py adds the extension to the tree
# of $(BUILD), from the objects the programs are built of), and its tests
# against the programs of $(BUILD). pytest's "no tests collected" (status 5) fails as any other.
# The tests mostly wait on local clusters, so up to 4 pytest workers run
# them side by side (each with clusters of its own), however few the cores.
VENV = $(BUILD)/venv
PYTEST_JOBS ?= $(shell j=$(JOBS); [ $$j -gt 4 ] && j=4; [ $$j -lt 2 ] && j=2; echo $$j)
python-test: build
	@test -x $(VENV)/bin/python || /usr/bin/python3 -m venv --system-site-packages $(VENV)
	ITEMSIM_BUILD_DIR=$(abspath $(BUILD)) ITEMSIM_WERROR=$(WERROR) ITEMSIM_JOBS=$(JOBS) \
		$(VENV)/bin/pip install -q --no-build-isolation .
	ITEMSIM_BIN_DIR=$(abspath $(BUILD)) $(VENV)/bin/python -m pytest -q -n $(PYTEST_JOBS) python/tests

# The edit-compile-test loop: everything but the heavy tests.
check: build
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS) -LE heavy

# Left to the release build's run of the suite by both sanitizer runs: the
# random differential seeds but their first shard (the same paths, and the
# longest tests under a sanitizer), the exhaustive check of the float writer
# against printf (arithmetic over 637 million values; the writer's memory is
# checked by its own tests) and the tests of the packaging and the manual pages.
SANITIZED_SKIP = Differential.ProgramsMatchTheirReferences/[1-9]|WriteGeneral6Exhaustive|^man_pages$$|^install_and_package$$|^bench_smoke$$

# The same suite under AddressSanitizer and UndefinedBehaviorSanitizer, but
# what SANITIZED_SKIP leaves to the release build; at -O1, which the
# sanitizers are made for and which builds in well under the time of -O2.
sanitize: setup
	@$(CONFIGURE) -B $(BUILD)-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_FLAGS_RELWITHDEBINFO='-O1 -g -DNDEBUG' -DITEMSIM_SANITIZE=ON >/dev/null
	@cmake --build $(BUILD)-sanitize -j $(JOBS)
	ctest --test-dir $(BUILD)-sanitize --output-on-failure --no-tests=error -j $(JOBS) \
		-E '$(SANITIZED_SKIP)'

# The suite but its heavy tests under ThreadSanitizer (a report fails a test:
# the programs' standard error is compared, and a reporting test program
# ends with status 66), then the end-to-end tests again on 2 and 8 threads.
# Not run: what SANITIZED_SKIP leaves to the release build; the out-of-memory
# test and the run under a memory limit, whose address-space limits leave no
# room for ThreadSanitizer's shadow memory; and the stops by signal while writing, since ThreadSanitizer runs a
# handler only when its thread next calls into the runtime (the release and
# AddressSanitizer runs keep them).
TSAN_SKIP = RunningOutOfMemory|MemoryLimitWellAboveThePeak|StoppingSignal.EndsTheRunWithWholeLinesOfOutput|$(SANITIZED_SKIP)
TSAN_E2E = EndToEnd|Threads|SlowInput
TSAN_CTEST = ctest --test-dir $(BUILD)-tsan --output-on-failure --no-tests=error -j $(JOBS) -LE heavy
tsan: setup
	@$(CONFIGURE) -B $(BUILD)-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DITEMSIM_TSAN=ON >/dev/null
	@cmake --build $(BUILD)-tsan -j $(JOBS)
	$(TSAN_CTEST) -E '$(TSAN_SKIP)'
	for threads in 2 8; do \
		OMP_NUM_THREADS=$$threads $(TSAN_CTEST) -R '$(TSAN_E2E)' -E '$(TSAN_SKIP)' || exit 1; \
	done

# The end-to-end tests on small inputs with both programs under valgrind's
# memcheck: an error or a leak changes the exit status the tests expect.
# The four test programs run side by side, each one's output kept whole.
VALGRIND = valgrind -q --error-exitcode=99 --leak-check=full --show-leak-kinds=all \
	--errors-for-leak-kinds=all
VALGRIND_RUNS = valgrind-e2e valgrind-adversarial valgrind-recordkit valgrind-hostile
valgrind: setup build
	@$(MAKE) -j $(JOBS) --output-sync=target $(VALGRIND_RUNS)
valgrind-e2e:
	ITEMSIM_TEST_WRAPPER="$(VALGRIND)" $(BUILD)/tests/e2e_test
valgrind-adversarial:
	ITEMSIM_TEST_WRAPPER="$(VALGRIND)" $(BUILD)/tests/adversarial_test \
		--gtest_filter='*LineEndings*:*Garbage*'
valgrind-recordkit:
	ITEMSIM_TEST_WRAPPER="$(VALGRIND)" $(BUILD)/tests/recordkit_e2e_test
valgrind-hostile:
	ITEMSIM_TEST_WRAPPER="$(VALGRIND)" $(BUILD)/tests/recordkit_hostile_test

# Builds the fuzzers of tests/fuzz (each listed by itemsim_fuzzer in its
# CMakeLists.txt) and runs them all side by side for FUZZ_TIME seconds each
# (FUZZ_FLAGS go to libFuzzer); each one's final figures are printed, and a
# finding, kept in $(BUILD)-fuzz/findings/NAME/, fails the target.
FUZZ_TIME ?= 60
FUZZ_FLAGS ?=
FUZZ_BUILD = $(BUILD)-fuzz
fuzz-build: setup
	@$(CONFIGURE) -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DITEMSIM_FUZZ=ON -DITEMSIM_TESTS=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
fuzz: fuzz-build
	sh tests/fuzz/run_fuzzers.sh $(FUZZ_BUILD) $(FUZZ_TIME) 0 $(FUZZ_FLAGS)

# The long campaign: every fuzzer with -fork=FUZZ_FORKS for FUZZ_TIME
# seconds, all side by side (so FUZZ_FORKS times their number of processes),
# going on past findings; prints executions, coverage and findings per
# fuzzer (make fuzz-campaign FUZZ_TIME=36000 FUZZ_FORKS=4).
FUZZ_FORKS ?= 4
fuzz-campaign: fuzz-build
	sh tests/fuzz/campaign.sh $(FUZZ_BUILD) $(FUZZ_TIME) $(FUZZ_FORKS) $(FUZZ_FLAGS)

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
# ../shared/inputs/make.sh DIR [--xl] [--stream] from the project's root, or
# the script that INPUTS_SCRIPT names); see bench/reference.sh.
bench-reference:
	@BUILD=$(BUILD) JOBS=$(JOBS) INPUTS="$(INPUTS)" sh bench/reference.sh

# One huge record through each program (bench/huge_record.sh), against the
# programs in BEFORE=DIR when it is given.
bench-huge-record:
	@BUILD=$(BUILD) JOBS=$(JOBS) BEFORE="$(BEFORE)" sh bench/huge_record.sh

# The programs, recordkit, itemshard and the manual pages under PREFIX (DESTDIR works
# as usual); the same files as a Debian package in $(BUILD).
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

deb: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(BUILD)-sanitize $(BUILD)-tsan $(BUILD)-fuzz python/itemsim.egg-info
