# Front door: every target checks its Debian packages first (scripts/deps.sh
# installs the missing ones when run as root, saying which and why).
PREFIX ?= /usr/local
DESTDIR ?=
JOBS ?= $(shell getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)
WERROR ?= OFF
CMAKE_FLAGS ?=

BUILD_PACKAGES := cmake g++ make
# Beyond GoogleTest: zsh, fish, bash-completion, groff and mandoc run the
# completion and manual-page tests, git the README's first-run recipe,
# util-linux's setpriv the tests as an ordinary user, acl's setfacl the tests of a profile shared
# through an ACL, btrfs-progs the test of a nearly full copy-on-write disk.
TEST_PACKAGES := $(BUILD_PACKAGES) googletest libgtest-dev libgmock-dev nlohmann-json3-dev \
  util-linux mandoc groff zsh fish bash-completion git dpkg-dev file strace acl btrfs-progs
TESTS_FOR := "to build and run the tests (docs/packaging.md says what each is for)"

# Only the lines that tell something: no "Entering directory" from the makes
# that CMake's build nests, no configure chatter (its warnings and errors go
# to standard error), no install line for a file already in place, and from
# ctest the failures and the summary. ctest runs in the build folder, as
# CMake 3.18's ctest has no --test-dir.
MAKEFLAGS += --no-print-directory
CONFIGURE = cmake --log-level=WARNING -DCMAKE_INSTALL_MESSAGE=LAZY -DPLIM_WERROR=$(WERROR) $(CMAKE_FLAGS)
# The tests of build directory $(1): --progress keeps a terminal to one line;
# into a pipe or a log, where ctest would print two lines a test, the passed
# ones are left out. Failures show in full either way, and after them each
# skipped test with the reason it gave (scripts/skipped.sh).
CTEST = (cd $(1) && ctest --output-on-failure --progress -j $(JOBS))
RUN_TESTS = if [ -t 1 ]; then $(CTEST); else \
  { $(CTEST); echo $$? >$(1)/ctest.status; } | grep -Ev '^ *Start +[0-9]+: | Passed +[0-9.]+ sec$$'; \
  (exit $$(cat $(1)/ctest.status)); fi; status=$$?; scripts/skipped.sh $(1); exit $$status

.PHONY: all build test test-portable test-clang test-arm64 test-oldest asan install uninstall clean

all: build

# The release build in build/ holds only what install and package ship; a
# build/ that an older `make test` configured has its tests switched off.
build:
	@scripts/deps.sh --for "to build plim" $(BUILD_PACKAGES)
	@$(CONFIGURE) -S . -B build -DCMAKE_BUILD_TYPE=Release -DPLIM_TESTS=OFF >/dev/null
	@cmake --build build -j $(JOBS)

# The tests build apart, in build-test/.
# The release build with the tests in build folder $(1), configured further
# with $(2), built and tested.
define TEST_SUITE
@$(CONFIGURE) -S . -B $(1) -DCMAKE_BUILD_TYPE=Release -DPLIM_TESTS=ON $(2) >/dev/null
@cmake --build $(1) -j $(JOBS)
@$(call RUN_TESTS,$(1))
endef

test:
	@scripts/deps.sh --for $(TESTS_FOR) $(TEST_PACKAGES)
	$(call TEST_SUITE,build-test,)

# The same suite in three more configurations, each in a build folder of its
# own: with POSIX calls alone (the portable configuration), with clang and
# libc++, and for arm64, cross-built and run under qemu-user. The last two
# build GoogleTest from Debian's sources with their own compiler.
test-portable:
	@scripts/deps.sh --for $(TESTS_FOR) $(TEST_PACKAGES)
	$(call TEST_SUITE,build-portable,-DPLIM_PORTABLE=ON)

test-clang:
	@scripts/deps.sh --for "to build and run the tests with clang and libc++" \
	  $(TEST_PACKAGES) clang libc++-dev libc++abi-dev
	$(call TEST_SUITE,build-clang,-DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-clang-libc++.cmake)

test-arm64:
	@scripts/deps.sh --for "to cross-build for arm64 and run the tests under qemu-user" \
	  $(TEST_PACKAGES) g++-aarch64-linux-gnu qemu-user
	$(call TEST_SUITE,build-arm64,-DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake)

asan:
	@scripts/deps.sh --for $(TESTS_FOR) $(TEST_PACKAGES)
	@$(CONFIGURE) -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DPLIM_TESTS=ON \
	  -DPLIM_SANITIZE=address,undefined >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1; $(call RUN_TESTS,build-asan)

# Checks first that the directories it installs into (or their nearest
# existing ancestors) may be written, so that a user without the right learns
# it at once and not after the build. zsh and fish leave the ~ of
# PREFIX=~/.local as it is, which would install under ./~.
install:
	@case "$(PREFIX)" in /*) ;; *) echo "make install: PREFIX=$(PREFIX) is no absolute path; for your home, write PREFIX=\$$HOME/.local" >&2; exit 1 ;; esac
	@for dir in "$(DESTDIR)$(PREFIX)/bin" "$(DESTDIR)$(PREFIX)/share"; do \
	  while [ ! -e "$$dir" ]; do dir=$$(dirname "$$dir"); done; \
	  [ -w "$$dir" ] || { echo "make install: $$dir is not writable; run \`sudo make install\` (without sudo: \`su -c 'make install'\`), or \`make install PREFIX=\$$HOME/.local\` to install for yourself alone" >&2; exit 1; }; \
	done
	@$(MAKE) build
	@DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"

# The files that `install` places (cmake/Packaging.cmake and the binary's
# install rule; into /usr/local, the fish completion in /etc/fish/completions
# too, removed while it is the installed one), then the folder
# share/doc/plim that only they were in;
# removed with the same PREFIX and DESTDIR, no build needed. The user's guide had
# fish users link the completion into /etc/fish/completions or
# ~/.config/fish/completions: the link in /etc goes too where it points to the
# file removed here, and would dangle. A link in a user's home is not root's
# to remove (that user could swap the folder under it): where the home of the
# user who runs this (under sudo, of the user who ran sudo) holds such a link,
# the last line names it instead.
FISH_COMPLETION = $(PREFIX)/share/fish/vendor_completions.d/plim.fish
uninstall:
	@etc="$(DESTDIR)/etc/fish/completions/plim.fish"; \
	if [ "$(PREFIX)" = /usr/local ] && [ -f "$$etc" ] && [ ! -L "$$etc" ] && \
	  cmp -s "$$etc" "$(DESTDIR)$(FISH_COMPLETION)"; then echo "rm $$etc"; rm "$$etc" || exit 1; fi
	rm -f "$(DESTDIR)$(PREFIX)/bin/plim" \
	  "$(DESTDIR)$(PREFIX)/share/man/man1/plim.1.gz" \
	  "$(DESTDIR)$(PREFIX)/share/doc/plim/copyright" \
	  "$(DESTDIR)$(PREFIX)/share/doc/plim/changelog.gz" \
	  "$(DESTDIR)$(PREFIX)/share/bash-completion/completions/plim" \
	  "$(DESTDIR)$(PREFIX)/share/zsh/site-functions/_plim" \
	  "$(DESTDIR)$(PREFIX)/share/zsh/vendor-completions/_plim" \
	  "$(DESTDIR)$(FISH_COMPLETION)"
	@link="$(DESTDIR)/etc/fish/completions/plim.fish"; \
	if [ -L "$$link" ] && [ "$$(readlink "$$link")" = "$(FISH_COMPLETION)" ]; then \
	  echo "rm $$link"; rm "$$link" || exit 1; fi; \
	doc="$(DESTDIR)$(PREFIX)/share/doc/plim"; \
	if [ -d "$$doc" ] && [ -z "$$(ls -A "$$doc")" ]; then \
	  echo "rmdir $$doc"; rmdir "$$doc" || exit 1; \
	fi; \
	sudo_home=; case "$${SUDO_USER-}" in "" | *[!A-Za-z0-9._-]*) ;; *) sudo_home=$$(eval "echo ~$$SUDO_USER") ;; esac; \
	for home in "$$HOME" $${sudo_home:+"$$sudo_home"}; do \
	  link="$$home/.config/fish/completions/plim.fish"; \
	  if [ -L "$$link" ] && [ "$$(readlink "$$link")" = "$(FISH_COMPLETION)" ]; then \
	    echo "make uninstall: $$link links to the removed fish completion; remove it: rm $$link"; \
	  fi; \
	done

# The suite in Debian 11, the oldest Debian still served, with its CMake
# 3.18, g++ 10 and GoogleTest 1.10: `make test` in a chroot that
# scripts/oldest.sh makes under build-oldest/ on first use and keeps, its
# build in build-oldest/build-test/.
test-oldest:
	@scripts/oldest.sh make test JOBS=$(JOBS) WERROR=$(WERROR)

# The static release binaries for Linux, x86_64 and aarch64, built with zig
# (installed from npm under build-macos/ on first use) against musl, each
# packed with its manual page, completions, licence and INSTALL into
# build-release/plim-VERSION-linux-ARCH.tar.gz, beside SHA256SUMS
# (scripts/release.sh).
.PHONY: release test-release
release:
	@WERROR=$(WERROR) JOBS=$(JOBS) scripts/release.sh

# The release built twice and compared, then the end-to-end tests on each
# binary (the aarch64 one under qemu-user) and each run in an empty root
# file system (scripts/check-release.sh; as root).
test-release:
	@WERROR=$(WERROR) JOBS=$(JOBS) scripts/check-release.sh

# plim and its tests cross-built and linked for macOS, arm64 and x86_64, with zig from the
# npm registry, installed under build-macos/ on first use: built, not run
# (scripts/check-macos.sh).
check-macos:
	@WERROR=$(WERROR) JOBS=$(JOBS) scripts/check-macos.sh

# plim configured, built and installed with a date, stat, sed and readlink
# that refuse GNU-only options, as a Mac's do (scripts/check-posix-tools.sh).
check-posix-tools:
	@scripts/deps.sh --for "to build plim" $(BUILD_PACKAGES)
	@WERROR=$(WERROR) JOBS=$(JOBS) scripts/check-posix-tools.sh

# The Debian and RPM packages, built in Debian 11 (scripts/oldest.sh), whose
# glibc 2.31 and g++ 10 give a binary that imports nothing newer than glibc
# 2.17: they install on every distribution from there on. They land in
# build-oldest/build/ (build-oldest/build-arm64-release/ for arm64).
package:
	@scripts/oldest.sh make package-here ARCH=$(ARCH)

# The same packages from the tools at hand, from the release build in
# build/, for the machine's architecture (as Debian names it); they need
# this machine's glibc or a newer one. `make package-here ARCH=arm64`
# cross-builds them in build-arm64-release/ with the toolchain of test-arm64.
# ARCH counts on the command line only: one that the environment exports
# (some build systems do) is left alone. The umask is fixed, as
# dpkg-buildpackage fixes it: the packages record the modes of the folders
# that cpack makes.
NATIVE_ARCH := $(shell dpkg --print-architecture 2>/dev/null)
ARCH = $(NATIVE_ARCH)
ifeq ($(ARCH),$(NATIVE_ARCH))
PACKAGE_BUILD := build
else ifeq ($(ARCH),arm64)
PACKAGE_BUILD := build-arm64-release
else
PACKAGE_BUILD := unknown-arch
endif

package-here: $(PACKAGE_BUILD)
	@scripts/deps.sh --for "to make the packages (dpkg-dev: the .deb's Depends; rpm: rpmbuild; file: cpack)" \
	  dpkg-dev file rpm
	cd $(PACKAGE_BUILD) && umask 022 && cpack

build-arm64-release:
	@scripts/deps.sh --for "to cross-build plim for arm64" \
	  $(BUILD_PACKAGES) g++-aarch64-linux-gnu
	@$(CONFIGURE) -S . -B build-arm64-release -DCMAKE_BUILD_TYPE=Release -DPLIM_TESTS=OFF \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake >/dev/null
	@cmake --build build-arm64-release -j $(JOBS)

unknown-arch:
	@echo "make package: no packages for ARCH=$(ARCH); this machine's $(NATIVE_ARCH) and arm64 are built" >&2
	@exit 1

# The release tarball of the files git tracks, build/plim-VERSION.tar.gz, and
# its SHA-256 beside it.
.PHONY: dist
dist:
	@scripts/deps.sh --for "to list the files of the release tarball" git
	scripts/dist.sh

# The Debian 11 chroot and the macOS toolchain are kept: they take minutes
# to make again.
clean:
	rm -rf build build-test build-asan build-portable build-clang build-arm64 build-arm64-release \
	  build-posix-tools build-release build-oldest/build* build-macos/build*

# The other checks; each runs its own script.
.PHONY: bench fuzz lint package package-here check-macos check-posix-tools uninstall build-arm64-release unknown-arch
bench:
	@scripts/deps.sh --for "for the benchmarks" $(TEST_PACKAGES) libbenchmark-dev hyperfine stow rcm dotdrop time python3
	bench/run

fuzz:
	@scripts/deps.sh --for "for the fuzz targets" $(BUILD_PACKAGES) clang libclang-rt-dev
	fuzz/run

lint:
	@scripts/deps.sh --for "for the static checks" $(TEST_PACKAGES) clang clang-tidy cppcheck clang-format
	scripts/lint.sh
