# Front end for the CMake build. `make` builds, `make test` builds and runs
# every test, `make demo` builds and starts the demo on 127.0.0.1:8091,
# `make install` installs the release build under /usr (DESTDIR honoured) and
# `make package` builds the Debian package into build/release.
.PHONY: all deps build test demo install package clean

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

install: build
	cmake --install build/release

package: deps build
	cd build/release && cpack -G DEB

clean:
	rm -rf build
