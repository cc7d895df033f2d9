#!/usr/bin/env bash
# Formats every C++ and Java file of the project with clang-format-16 and the repository's .clang-format.
# Usage: tools/format.sh           (rewrites the files that differ)
#        tools/format.sh --check   (changes nothing; lists the files that differ and fails if there are any)
set -euo pipefail
cd "$(dirname "$0")/.."
formatter=clang-format-16
command -v "$formatter" >/dev/null || { echo "format: $formatter is missing (bash tools/setup.sh installs it)"; exit 1; }
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- src tests fuzz tools java |
  grep -E '\.(cpp|hpp|h|c|cc|java)$' | while read -r f; do [ -f "$f" ] && echo "$f"; done)
if [ "${1:-}" = --check ]; then
  unformatted=()
  # One run over every file is quick; only when it fails is each file asked again, to name them.
  if ! "$formatter" --dry-run --Werror "${files[@]}" >/dev/null 2>&1; then
    for f in "${files[@]}"; do
      "$formatter" --dry-run --Werror "$f" >/dev/null 2>&1 || unformatted+=("$f")
    done
  fi
  if ((${#unformatted[@]})); then
    echo "format: ${#unformatted[@]} of ${#files[@]} files are not formatted:"
    printf '  %s\n' "${unformatted[@]}"
    echo "format: fix them with: bash tools/format.sh"
    exit 1
  fi
  echo "format: all ${#files[@]} files formatted"
  exit 0
fi
for f in "${files[@]}"; do [ -f "$f" ] && "$formatter" -i "$f"; done
echo "format: ${#files[@]} files formatted"
