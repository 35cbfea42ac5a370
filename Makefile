# The project's entry points. Each target installs what is missing first.
JOBS ?= $(shell nproc)
CMAKE_COMMON = -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

# The Windows libraries build at most this wide: the machine is shared.
WINDOWS_JOBS ?= $(shell n=$$(nproc); [ $$n -gt 8 ] && n=8; echo $$n)
WINDOWS_DEPS = $(CURDIR)/build-windows/deps

.PHONY: all setup build demo test bench bench-overlay fuzz clean windows windows-deps

all: build

setup:
	@bash scripts/setup.sh

build/build.ninja: | setup
	cmake -S . -B build $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS="-O1 -g" -DKORVITANE_SANITIZE=ON

build: setup build/build.ninja
	cmake --build build -j $(JOBS)

# As root: a room of three members in network namespaces of its own
# (scripts/demo-room.sh); without root, the check tool's self-test.
demo: setup build/build.ninja
	@bash scripts/setup.sh demo
	cmake --build build -j $(JOBS) --target korvitane-networkd korvitane-netcheck korvitane-test-relay
	bash scripts/demo-room.sh build

# The Linux tests, then the Windows tests under Wine; the Windows libraries
# build in the background meanwhile.
test: setup build/build.ninja
	JOBS=$(JOBS) WINDOWS_JOBS=$(WINDOWS_JOBS) bash scripts/test.sh

build-release/build.ninja: | setup
	cmake -S . -B build-release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release \
	  -DKORVITANE_BENCH=ON

bench: setup build-release/build.ninja
	cmake --build build-release -j $(JOBS) --target benches
	bash scripts/bench.sh build-release

# The whole overlay between two network namespaces beside established
# overlays (root); not part of `test`.
bench-overlay: setup build-release/build.ninja
	bash scripts/setup.sh overlay
	cmake --build build-release -j $(JOBS) --target korvitane-netcheck korvitane-networkd korvitane-test-relay
	bash scripts/bench-overlay.sh build-release

build-fuzz/build.ninja:
	bash scripts/setup.sh fuzz
	CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz $(CMAKE_COMMON) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVITANE_TESTS=OFF -DKORVITANE_FUZZ=ON

fuzz: build-fuzz/build.ninja
	bash scripts/setup.sh fuzz
	cmake --build build-fuzz -j $(JOBS)
	bash scripts/fuzz.sh build-fuzz

windows-deps:
	@bash scripts/setup.sh windows
	JOBS=$(WINDOWS_JOBS) bash scripts/windows-deps.sh $(WINDOWS_DEPS)

build-windows/build.ninja: | windows-deps
	cmake -S . -B build-windows $(CMAKE_COMMON) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	  -DKORVITANE_WINDOWS_PREFIX=$(WINDOWS_DEPS)/prefix -DCMAKE_CXX_FLAGS="-O1"

windows: windows-deps build-windows/build.ninja
	cmake --build build-windows -j $(JOBS)

clean:
	rm -rf build build-release build-fuzz build-windows
