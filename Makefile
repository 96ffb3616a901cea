# The two set-up commands of the README:
#   make run ARGS="..."   install, build the release build, run ombrix-dns (default: start)
#   make test             install, build the test builds, run every test
.PHONY: run test deps release build-test test-tsan test-fuzz bench format

ARGS ?= start
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 20

deps:
	@bash scripts/install-deps.sh

release: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

run: release
	./build/bin/ombrix-dns $(ARGS)

build-test: deps
	cmake --preset test >/dev/null
	cmake --build --preset test -j $(JOBS)

test-tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan

test-fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	bash scripts/run-fuzz.sh build/fuzz $(FUZZ_SECONDS)

# The sanitizer test run comes last so that its ctest summary closes the output.
test: build-test test-tsan test-fuzz
	ctest --preset test

bench: release
	bash scripts/run-benchmarks.sh

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')
