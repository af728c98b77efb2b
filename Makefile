# Front end over CMake. `make` builds the release programs into build/.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
SAMPLE := tests/data/camera128.pgm

.PHONY: all configure build programs demo test test-release test-sanitize bench corpus compare fuzz clean

all: build

configure:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null

build: configure
	cmake --build build -j $(JOBS)

# The programs and libraries alone, without the test suite.
programs: configure
	cmake --build build -j $(JOBS) --target programs

demo: programs
	@mkdir -p build/demo
	./build/encvexa $(SAMPLE) build/demo/sample.vx
	./build/decvexa build/demo/sample.vx build/demo/sample.pgm
	@if cmp -s $(SAMPLE) build/demo/sample.pgm; then \
	  echo "decoded image is identical to $(SAMPLE)"; \
	else echo "decoded image DIFFERS from $(SAMPLE)"; exit 1; fi
	@if [ ! -x build/vexa ]; then echo "the archive tool was not built (it needs libpng and zlib)"; exit 0; fi; \
	echo "--- the archive tool on a PNG"; set -ex; \
	./build/vexa -f -o build/demo/sample.vxa $(SAMPLE); \
	./build/vexa -d -f -o build/demo/sample.png build/demo/sample.vxa; \
	./build/vexa -f build/demo/sample.png; \
	./build/vexa -l build/demo/sample.png.vxa; \
	./build/vexa -d -f -o build/demo/restored.png build/demo/sample.png.vxa; \
	if cmp -s build/demo/sample.png build/demo/restored.png; then \
	  echo "restored PNG is identical to build/demo/sample.png"; \
	else echo "restored PNG DIFFERS from build/demo/sample.png"; exit 1; fi

test: test-release test-sanitize test-python

test-release:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVEXA_REQUIRE_TESTS=ON >/dev/null
	cmake --build build -j $(JOBS)
	cd build && ctest --output-on-failure -j $(JOBS)

test-sanitize:
	cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_SANITIZE=ON -DVEXA_REQUIRE_TESTS=ON >/dev/null
	cmake --build build-sanitize -j $(JOBS) --target unit_tests
	cd build-sanitize && ctest -L unit -j $(JOBS) --output-on-failure

# The Python package (python/) built from the library's sources, and its tests.
.PHONY: test-python
test-python: build
	python/run_tests.sh $(JOBS)

bench:
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVEXA_BENCH=ON >/dev/null
	cmake --build build-bench -j $(JOBS) --target vexa_bench
	./build-bench/vexa_bench

corpus: build
	bench/corpus.sh $(or $(DIR),../shared/corpus)

# vexa beside every peer codec that is installed: a Markdown table and a plot;
# then the graphics table (compare-graphics) when its images are there.
GRAPHICS ?= ../shared/corpus-graphics ../shared/corpus/moon.pgm ../shared/corpus/moon64.pgm
compare: build
	bench/compare.sh $(or $(DIR),../shared/corpus)
	@if [ -d "$(firstword $(GRAPHICS))" ]; then $(MAKE) --no-print-directory compare-graphics; \
	else echo "compare: no $(firstword $(GRAPHICS)), so no graphics table"; fi

# The archive tool on images that are not photographs (bilevel, few levels,
# charts, the moon images) against JPEG XL e9, PNG, JPEG-LS and JBIG, one
# thread each (pinned to PIN when given): build/compare/graphics.md.
.PHONY: compare-graphics
compare-graphics: build
	bench/graphics.sh $(if $(PIN),--pin $(PIN)) --out build/compare/graphics.md $(GRAPHICS)

# Colour images (PPM, PNG) against JPEG XL, WebP, JPEG 2000 (and PNG with ZOPFLI=1).
.PHONY: compare-colour
compare-colour: build
	bench/compare_colour.sh $(if $(ZOPFLI),--zopfli) $(or $(DIR),../shared/corpus-colour)

# Programs, header, libraries, pkg-config file, CMake package and manual pages.
PREFIX ?= /usr/local
.PHONY: install
install: programs
	cmake --install build --prefix $(PREFIX)

# Every fuzz target built with clang, libFuzzer and the sanitizers, each run
# for SECONDS on its saved inputs; fails on any finding.
SECONDS ?= 60
fuzz:
	fuzz/run.sh $(SECONDS)

clean:
	rm -rf build build-sanitize build-bench build-fuzz build-fuzz.log
