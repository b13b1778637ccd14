# The two commands of the README, and the sanitizer runs.
#   make run    install what is missing, build, start the application
#   make test   install what is missing, build everything, run every test
#   make demo   build with the test bootloader, start the program against simulated devices and a
#               local release bucket (scripts/demo.py); no network
#   make test-windows
#               cross-build the whole program for Windows, the window included, and run its tests
#               under wine
PRESET ?= default
JOBS ?= $(shell nproc)

.PHONY: run test demo deps build test-asan test-tsan test-sanitizers test-windows bench format clean

deps:
	@./scripts/install-deps.sh

build: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	./build/$(PRESET)/gui/korvane

test: build
	ctest --preset $(PRESET) -j $(JOBS)

DEMO_DIR ?= build/demo
demo: deps
	cmake -S . -B $(DEMO_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DKORVANE_TEST_BOOTLOADER=ON -DKORVANE_BUILD_BENCH=OFF -DKORVANE_DEPS_DIR=$(CURDIR)/build/_deps
	cmake --build $(DEMO_DIR) -j $(JOBS) --target korvane korvane-sim
	python3 scripts/demo.py $(DEMO_DIR)

test-asan:
	$(MAKE) test PRESET=asan

test-tsan:
	$(MAKE) test PRESET=tsan

test-sanitizers: test-asan test-tsan

# The Windows tests start the Linux build's simulator (build/default/sim/korvane-sim), and the
# Windows build draws its images with the Linux build's render tool; the cross-built libraries
# and Qt stay in the user's cache folder for every clone.
test-windows:
	@KORVANE_WINDOWS=1 ./scripts/install-deps.sh
	@JOBS=$(JOBS) ./scripts/windows-deps.sh
	cmake --preset default
	cmake --build --preset default -j $(JOBS) --target korvane-sim korvane_render_svg
	cmake --preset windows
	cmake --build --preset windows -j $(JOBS)
	./scripts/wine-run.sh --session ctest --preset windows -j $(JOBS)

bench: build
	@for b in ./build/$(PRESET)/bench/bench_*; do echo "== $$b"; $$b; done

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build/default build/asan build/asan-no-gui build/tsan build/demo build/windows
