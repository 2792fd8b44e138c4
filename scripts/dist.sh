#!/bin/sh
# Usage: scripts/dist.sh   (run by `make dist`)
# Writes build/plim-VERSION.tar.gz, the files that git tracks at HEAD under a
# top folder plim-VERSION/, and build/plim-VERSION.tar.gz.sha256 beside it
# (`sha256sum -c` reads it). The same commit gives the same bytes: members
# sorted by name, owned by root, readable by all and writable by the owner
# only, every date the release date (SOURCE_DATE_EPOCH, as for the packages),
# gzip without a name or date of its own.
set -eu
cd "$(dirname "$0")/.."
if ! git rev-parse --verify --quiet HEAD >/dev/null 2>&1; then
  echo "dist: needs a git checkout with a commit (an unpacked tarball has no .git)" >&2
  exit 1
fi
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "dist: warning: uncommitted changes are not in the tarball, which holds HEAD" >&2
fi
# The version and release date of HEAD's CMakeLists.txt and CHANGELOG.md.
version=$(git show HEAD:CMakeLists.txt | sed -n 's/^project(plim VERSION \([0-9.]*\).*/\1/p')
date=$(git show HEAD:CHANGELOG.md | sed -n 's/^## [^ ]* - \([0-9-]*\)$/\1/p' | head -n1)
epoch=${SOURCE_DATE_EPOCH:-$(cmake -DDATE="$date" -P cmake/ReleaseDate.cmake)}
name=plim-$version

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
git archive --format=tar --prefix="$name/" HEAD | tar -x -C "$tmp"
mkdir -p build
(cd "$tmp" && tar --sort=name --mtime="@$epoch" --owner=0 --group=0 --numeric-owner \
  --mode=a+rX,go-w --format=gnu -cf - "$name") | gzip -9n >"build/$name.tar.gz"
(cd build && sha256sum "$name.tar.gz" >"$name.tar.gz.sha256")
echo "dist: build/$name.tar.gz ($(cut -d' ' -f1 "build/$name.tar.gz.sha256"))"
