# The two commands of the README, and the sanitizer runs.
#   make run    install what is missing, build, start the application
#   make test   install what is missing, build everything, run every test
PRESET ?= default
JOBS ?= $(shell nproc)

.PHONY: run test deps build test-asan test-tsan test-sanitizers bench format clean

deps:
	@./scripts/install-deps.sh

build: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	./build/$(PRESET)/gui/korvane

test: build
	ctest --preset $(PRESET) -j $(JOBS)

test-asan:
	$(MAKE) test PRESET=asan

test-tsan:
	$(MAKE) test PRESET=tsan

test-sanitizers: test-asan test-tsan

bench: build
	@for b in ./build/$(PRESET)/bench/bench_*; do echo "== $$b"; $$b; done

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build/default build/asan build/tsan
