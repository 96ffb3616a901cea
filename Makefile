# The two set-up commands of the README:
#   make run ARGS="..."   install what building and running the Linux server need, build its release
#                         build, run ombrix-dns (default: start)
#   make test             install the test tools as well, build the test builds (the Windows programs
#                         with them), run every test (CI)
# the Windows release:
#   make windows          ombrix-dns.exe, wardel.exe and dnsrestore.exe in build/bin
#   make dist             dist/ombrix-dns-<version>-windows-x64.zip
# and the developer's everyday loop:
#   make check            the unit and integration tests of the sanitizer build, nothing else
.PHONY: run test check deps-run deps-windows deps-test release windows dist build-test check-sources \
	check-naming test-tsan test-fuzz bench format

ARGS ?= start
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 20

deps-run:
	@bash scripts/install-deps.sh run

deps-windows:
	@bash scripts/install-deps.sh windows

deps-test:
	@bash scripts/install-deps.sh test

# The release build of the Linux server, without the benchmarks (they need Google Benchmark, which
# running does not) and without the Windows programs (make windows).
release: deps-run
	cmake --preset release -DOMBRIX_BENCH=OFF >/dev/null
	cmake --build --preset release -j $(JOBS) --target ombrix-dns

run: release
	./build/bin/ombrix-dns $(ARGS)

# The first build on a machine also builds the Windows libraries (scripts/build-win64-deps.sh).
windows: deps-windows
	cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS)

dist: windows
	bash scripts/make-dist.sh build/bin dist

# Every library version that the Windows build would fetch is still in the archive's source index.
check-sources: deps-test
	bash scripts/build-win64-deps.sh --check-sources

build-test: deps-test
	cmake --preset test >/dev/null
	cmake --build --preset test -j $(JOBS)

# The ThreadSanitizer run, the fuzzers and the Wine suite are left to `make test`.
check: build-test
	bash scripts/ctest.sh --preset test --label-exclude windows

check-naming: build-test
	bash scripts/check-naming.sh build/test
	bash scripts/check-naming-windows.sh build/test

test-tsan: deps-test
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	bash scripts/ctest.sh --preset tsan

test-fuzz: deps-test
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	bash scripts/run-fuzz.sh build/fuzz $(FUZZ_SECONDS)

# The sanitizer test run comes last so that its ctest summary closes the output.
test: check-sources build-test check-naming test-tsan test-fuzz
	bash scripts/ctest.sh --preset test

bench: deps-test
	cmake --preset release -DOMBRIX_BENCH=ON >/dev/null
	cmake --build --preset release -j $(JOBS)
	bash scripts/run-benchmarks.sh build/bin

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')
