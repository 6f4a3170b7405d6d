# Front end for the CMake build. `make` builds, `make test` builds and runs
# every test, `make demo` builds and starts the demo on 127.0.0.1:8091.
.PHONY: all deps build test demo clean

all: deps build

deps:
	./scripts/deps.sh

build:
	cmake --preset release >/dev/null
	cmake --build build/release -j2

test: deps
	./scripts/test.sh

demo: deps build
	./scripts/demo.sh

clean:
	rm -rf build
