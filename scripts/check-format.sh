#!/usr/bin/env bash
# Checks that the C++ sources git tracks are formatted as .clang-format
# says (clang-format 14, installed through setup.sh when missing).  Prints
# each file that is not, and a last line "format: N files, N not formatted";
# exits non-zero when any is not.  With --fix, formats them in place instead.
#
#   scripts/check-format.sh          # check (for CI)
#   scripts/check-format.sh --fix    # reformat the tree
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
case "${1:-}" in
  --fix) fix=1 ;;
  "") ;;
  *) echo "usage: scripts/check-format.sh [--fix]" >&2; exit 2 ;;
esac

clang_format="${CLANG_FORMAT:-clang-format-14}"
if ! command -v "$clang_format" >/dev/null 2>&1; then
  KUX_SETUP_EXTRA=clang-format-14 ./scripts/setup.sh
fi
if ! command -v "$clang_format" >/dev/null 2>&1; then
  echo "check-format: $clang_format is not installed" >&2
  exit 2
fi

total=0
bad=0
while IFS= read -r -d '' file; do
  total=$((total + 1))
  if [ "$fix" = 1 ]; then
    "$clang_format" -i --style=file "$file"
  elif ! "$clang_format" --style=file --dry-run --Werror "$file" >/dev/null 2>&1; then
    echo "not formatted: $file"
    bad=$((bad + 1))
  fi
done < <(git ls-files -z '*.cpp' '*.h')

if [ "$fix" = 1 ]; then
  echo "format: $total files formatted"
  exit 0
fi
echo "format: $total files, $bad not formatted"
[ "$bad" = 0 ]
