# The two commands of the README: `make run` and `make test`. Both install what is missing first.
BUILD ?= build

.PHONY: all deps build run test format clean

all: build

deps:
	./scripts/install-deps

build:
	./scripts/build $(BUILD)

run: deps build
	./scripts/run

# The test script builds first, as its first timed stage.
test: deps
	./scripts/test

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build build-asan build-fuzz
