# make run   - install what is missing, build, start the backend
# make test  - install what is missing, build, run every test
# make build - build the shipped backend at build/halcyra
# make bench - build the benchmarks in Release and run them
# make test-race - the search index's race test under ThreadSanitizer (part of make test)

JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: deps build build-asan run test test-race bench clean

deps:
	@bash scripts/install-deps.sh

build/build.ninja:
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALCYRA_TESTS=OFF

build: deps build/build.ninja
	cmake --build build -j $(JOBS) --target halcyra fake-apiserver

build-asan/build.ninja:
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHALCYRA_SANITIZE=ON

build-asan: deps build-asan/build.ninja
	cmake --build build-asan -j $(JOBS)

build-tsan/build.ninja:
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALCYRA_TSAN=ON -DHALCYRA_TESTS=OFF \
	  -DHALCYRA_FAKE_APISERVER=OFF -DHALCYRA_PROFILER=OFF

# The search index's race test under ThreadSanitizer.
test-race: deps build-tsan/build.ninja
	cmake --build build-tsan -j $(JOBS) --target test_search_race
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 setarch -R ./build-tsan/test_search_race

run: build
	./build/halcyra

test: build build-asan
	bash tests/support/real-apiserver/build.sh
	bash tests/support/helm/build.sh
	bash tests/support/promtool/build.sh
	bash tests/support/vsce/install.sh build-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600
	$(MAKE) test-race

build-bench/build.ninja:
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALCYRA_TESTS=OFF -DHALCYRA_BENCH=ON -DHALCYRA_PROFILER=OFF

bench: deps build-bench/build.ninja
	cmake --build build-bench -j $(JOBS)
	bash bench/run.sh build-bench

clean:
	rm -rf build build-asan build-bench build-tsan
