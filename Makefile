# make run   - install what is missing, build, start the backend
# make test  - install what is missing, build, run every test
# make build - build the shipped backend at build/halcyra
# make bench - build the benchmarks in Release and run them

JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: deps build build-asan run test bench clean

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

run: build
	./build/halcyra

test: build build-asan
	bash tests/support/real-apiserver/build.sh
	bash tests/support/vsce/install.sh build-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

build-bench/build.ninja:
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALCYRA_TESTS=OFF -DHALCYRA_BENCH=ON -DHALCYRA_PROFILER=OFF

bench: deps build-bench/build.ninja
	cmake --build build-bench -j $(JOBS)
	bash bench/run.sh build-bench

clean:
	rm -rf build build-asan build-bench
