#!/bin/bash
# Static analysis of src/: clang-tidy with the checks of .clang-tidy, then
# cppcheck. Either tool reporting anything fails the run. Both read the
# compile commands of a clang configuration in build-lint (LINT_BUILD).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${LINT_BUILD:-build-lint}
jobs=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)

# The platform file of the portable configuration is checked with the
# compile commands of that configuration, in a folder of its own.
portable=(src/fs_portable.cpp)
for dir in "$build" "$build-portable"; do
  [ "$dir" = "$build" ] && is_portable=OFF || is_portable=ON
  cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DPLIM_TESTS=OFF -DPLIM_PORTABLE=$is_portable >/dev/null
done
sources=()
for file in src/*.cpp; do
  [ "$file" = "${portable[0]}" ] || sources+=("$file")
done
status=0

# clang-tidy counts on standard error the warnings of system headers it
# suppressed ("N warnings generated."): only those lines are dropped, so that
# a file that does not compile shows its errors.
tidy() {  # tidy BUILD_DIR FILE...
  clang-tidy -p "$1" --quiet "${@:2}" 2> >(grep -vE '^[0-9]+ warnings? generated\.$' >&2)
}
export -f tidy
echo "clang-tidy: $((${#sources[@]} + ${#portable[@]})) files"
if ! { printf '%s\n' "${sources[@]}" |
    xargs -P "$jobs" -n 1 bash -c 'tidy "$0" "$1"' "$build" &&
    tidy "$build-portable" "${portable[@]}"; }; then
  echo "clang-tidy: findings above" >&2
  status=1
fi

# Turned off, and why:
#   useStlAlgorithm        advice to trade a plain loop with an early return
#                          for an algorithm call; a preference, not a fault.
#   noExplicitConstructor  in error.h only: Status and Result convert from a
#                          value or an Error on purpose, so `return error;`
#                          works in every function.
#   missingIncludeSystem   cppcheck does not read the system headers.
cppcheck_project() {  # cppcheck_project BUILD_DIR [OPTION...]
  local dir=$1
  shift
  cppcheck --project="$dir/compile_commands.json" --std=c++17 --quiet \
    --enable=warning,style,performance,portability --inline-suppr --error-exitcode=1 \
    --suppress=useStlAlgorithm --suppress=missingIncludeSystem \
    --suppress=noExplicitConstructor:src/error.h \
    --template='{file}:{line}:{column}: {severity}: {message} [{id}]' "$@"
}
echo "cppcheck: $((${#sources[@]} + ${#portable[@]})) files"
if ! { cppcheck_project "$build" && cppcheck_project "$build-portable" \
    --file-filter="${portable[0]}"; }; then
  echo "cppcheck: findings above" >&2
  status=1
fi

# The checked-in .clang-format is the one layout of every C++ source.
formatted=(src/*.h src/*.cpp tests/*.h tests/*.cpp fuzz/*.h fuzz/*.cpp bench/*.cpp bench/floor/*)
echo "clang-format: ${#formatted[@]} files"
if ! clang-format --dry-run --Werror "${formatted[@]}"; then
  echo "clang-format: files above differ from .clang-format" >&2
  status=1
fi

[ $status -eq 0 ] && echo "lint: no findings"
exit $status
