#!/bin/sh
# Usage: scripts/check-posix-tools.sh   (`make check-posix-tools`)
# Configures, builds and installs plim, as "Building with CMake alone" in
# docs/packaging.md has it, with a PATH whose date, stat, sed and readlink
# take only the options that a Mac's own take too: wrappers, first on PATH,
# that refuse GNU-only ones (date -d, stat -c, sed -i, readlink -f, any long
# option) with a message and run the real tool otherwise. The release build,
# no tests, in build-posix-tools/, installed into a scratch prefix (whose
# notice that its bin is not on PATH is shown only when the install fails).
set -eu
cd "$(dirname "$0")/.."
build=$PWD/build-posix-tools
rm -rf "$build"
mkdir -p "$build/tools"

# wrapper NAME ALLOWED_FLAGS: a NAME that refuses every option but the
# single letters of ALLOWED_FLAGS (an argument such as date's +FORMAT, or a
# sed script, is no option).
wrapper() {
  real=$(command -v "$1")
  cat >"$build/tools/$1" <<WRAPPER
#!/bin/sh
for argument in "\$@"; do
  case \$argument in
    --) break ;;
    -[$2]) ;;
    -*) echo "check-posix-tools: $1 \$argument: a GNU-only option, which a Mac's $1 refuses (called as: $1 \$*)" >&2
        echo "$1 \$*" >>"$build/refused"
        exit 2 ;;
  esac
done
exec "$real" "\$@"
WRAPPER
  chmod +x "$build/tools/$1"
}
wrapper date u
wrapper stat LnFlqrs
wrapper sed nEef
wrapper readlink n

PATH="$build/tools:$PATH"
export PATH
status=0
if cmake --log-level=WARNING -S . -B "$build/build" -DCMAKE_BUILD_TYPE=Release -DPLIM_TESTS=OFF \
    -DPLIM_WERROR="${WERROR:-OFF}" >/dev/null &&
  cmake --build "$build/build" -j "${JOBS:-2}" >/dev/null &&
  { cmake --install "$build/build" --prefix "$build/prefix" >/dev/null 2>"$build/install.err" ||
    { cat "$build/install.err" >&2; false; }; } &&
  "$build/prefix/bin/plim" --help >/dev/null; then
  :
else
  echo "check-posix-tools: the configure, build or install failed (above)" >&2
  status=1
fi
if [ -s "$build/refused" ]; then
  echo "check-posix-tools: GNU-only options were asked for:" >&2
  sed 's/^/  /' "$build/refused" >&2
  status=1
fi
[ $status -eq 0 ] && echo "check-posix-tools: configured, built and installed with POSIX date, stat, sed and readlink"
exit $status
