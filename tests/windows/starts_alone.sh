#!/usr/bin/env bash
# The zip, unpacked into an empty folder and started from there, takes every DLL from that folder
# or from Windows itself: none from the search path, the working folder or the build machine.
# Runs under cmake/windows/under-wine.
#
#   starts_alone.sh ZIP PROGRAM...
set -euo pipefail
zip=$1
shift
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
unzip -q "$zip" -d "$unpacked"
folder=$(echo "$unpacked"/Kestrune-*)
windows_folder="Z:${folder//\//\\}"
cd "$folder"

failed=0
for program in "$@"; do
  log=$unpacked/$program.log
  # Long enough to load what it loads at start; a window program runs until it is stopped. What a
  # program writes may be bytes that are no text, which grep then reads all the same.
  WINEPATH= WINEDEBUG=+loaddll timeout 20 wine "./$program" >"$log" 2>&1 || true
  loaded=$(grep -ao 'Loaded L"[^"]*"' "$log" | sed 's/^Loaded L"//; s/"$//; s/\\\\/\\/g' | sort -u)
  if [ -z "$loaded" ]; then
    echo "FAIL $program: nothing loaded; its output:" && head -n 20 "$log" && failed=1 && continue
  fi
  outside=$(echo "$loaded" | grep -viF -e 'C:\windows\' -e "$windows_folder\\" || true)
  missing=$(grep -ai 'not found' "$log" | grep -ai 'dll' || true)
  if [ -n "$outside$missing" ]; then
    echo "FAIL $program loads from outside its folder:" $outside $missing
    failed=1
  else
    echo "ok   $program: $(echo "$loaded" | grep -ciF "$windows_folder\\") DLLs of its folder, the rest Windows'"
  fi
done
[ $failed -eq 0 ] && echo "$# passed, 0 failed" || { echo "$# programs checked, some failed"; exit 1; }
