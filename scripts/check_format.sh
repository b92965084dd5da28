#!/usr/bin/env bash
# Checks that the C++ sources tracked by git (*.cc, *.h) are formatted as
# .clang-format says: prints each place that differs and exits 1, or exits 0
# when every file is formatted. To format a file: clang-format -i FILE.
# Usage: scripts/check_format.sh [repository root]
#   CLANG_FORMAT names the program (default clang-format; scripts/setup.sh
#   installs Debian's, version 14).
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"
clang_format=${CLANG_FORMAT:-clang-format}
if ! command -v "$clang_format" >/dev/null; then
  echo "format: $clang_format not found: run scripts/setup.sh" >&2
  exit 2
fi
if [ ! -f .clang-format ]; then
  echo "format: no .clang-format in $PWD" >&2
  exit 2
fi
count=$(git ls-files -- '*.cc' '*.h' | wc -l)
# xargs exits 123 when one of the runs failed.
if ! git ls-files -z -- '*.cc' '*.h' |
    xargs -0 -r -n 64 -P "$(nproc)" "$clang_format" --style=file --dry-run --Werror; then
  echo "format: the files above differ from .clang-format; format them with $clang_format -i" >&2
  exit 1
fi
echo "format: $count files formatted as .clang-format says"
