# Front door: every target checks its Debian packages first (scripts/deps.sh
# installs the missing ones when run as root).
PREFIX ?= /usr/local
DESTDIR ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
WERROR ?= OFF
CMAKE_FLAGS ?=

BUILD_PACKAGES := cmake g++ make
TEST_PACKAGES := $(BUILD_PACKAGES) googletest libgtest-dev libgmock-dev nlohmann-json3-dev \
  util-linux mandoc groff zsh fish dpkg-dev file strace

.PHONY: all build test asan install uninstall clean

all: build

build:
	@scripts/deps.sh $(BUILD_PACKAGES)
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DPLIM_WERROR=$(WERROR) $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

test:
	@scripts/deps.sh $(TEST_PACKAGES)
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DPLIM_TESTS=ON -DPLIM_WERROR=$(WERROR) $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)
	ctest --test-dir build --output-on-failure -j $(JOBS)

asan:
	@scripts/deps.sh $(TEST_PACKAGES)
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DPLIM_TESTS=ON \
	  -DPLIM_SANITIZE=address,undefined -DPLIM_WERROR=$(WERROR) $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)

install: build
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"

# The files that `install` places (cmake/Packaging.cmake and the binary's
# install rule); removed with the same PREFIX and DESTDIR, no build needed.
uninstall:
	rm -f "$(DESTDIR)$(PREFIX)/bin/plim" \
	  "$(DESTDIR)$(PREFIX)/share/man/man1/plim.1.gz" \
	  "$(DESTDIR)$(PREFIX)/share/doc/plim/copyright" \
	  "$(DESTDIR)$(PREFIX)/share/doc/plim/changelog.gz" \
	  "$(DESTDIR)$(PREFIX)/share/bash-completion/completions/plim" \
	  "$(DESTDIR)$(PREFIX)/share/zsh/site-functions/_plim" \
	  "$(DESTDIR)$(PREFIX)/share/zsh/vendor-completions/_plim" \
	  "$(DESTDIR)$(PREFIX)/share/fish/vendor_completions.d/plim.fish"

# The Debian and RPM packages, from the release build in build/. The umask
# is fixed, as dpkg-buildpackage fixes it: the packages record the modes of
# the folders that cpack makes.
package: build
	@scripts/deps.sh dpkg-dev file rpm
	cd build && umask 022 && cpack

# The release tarball of the files git tracks, build/plim-VERSION.tar.gz, and
# its SHA-256 beside it.
.PHONY: dist
dist:
	@scripts/deps.sh git
	scripts/dist.sh

clean:
	rm -rf build build-asan

# Targets that later work fills in; each runs its own script.
.PHONY: bench fuzz lint package uninstall
bench:
	@scripts/deps.sh $(TEST_PACKAGES) libbenchmark-dev hyperfine stow time python3
	bench/run

fuzz:
	@scripts/deps.sh $(BUILD_PACKAGES) clang libclang-rt-dev
	fuzz/run

lint:
	@scripts/deps.sh $(TEST_PACKAGES) clang clang-tidy cppcheck clang-format
	scripts/lint.sh
