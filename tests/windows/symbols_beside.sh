#!/usr/bin/env bash
# The zip's programs and libraries come without their debug sections, and its manifest names the
# stripped core. The symbols zip beside it, unpacked over the same folder, puts each one's debug
# file where its debug link says, so that addr2line turns an address in each program's own code
# back into its function and source line.
#
#   symbols_beside.sh ZIP OBJDUMP NM ADDR2LINE PROGRAM...
set -euo pipefail
zip=$1
objdump=$2
nm=$3
addr2line=$4
shift 4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unzip -q "$zip" -d "$work"
unzip -q "${zip%.zip}-symbols.zip" -d "$work"
cd "$work"/Kestrune-*

failed=0
fail() { echo "FAIL $*" && failed=1; }

while IFS= read -r -d '' file; do
  if "$objdump" -h "$file" | grep -q ' \.debug_'; then fail "$file still has debug sections"; fi
done < <(find . -iname '*.exe' -print0 -o -iname '*.dll' -print0)

digest=$(sha256sum KestruneCore.exe | cut -d' ' -f1)
grep -q "\"coreSha256\": \"$digest\"" manifest.json || fail "manifest.json names another core"

for program in "$@"; do
  [ -f "$program.debug" ] || { fail "$program has no $program.debug" && continue; }
  read -r address name < <("$nm" --defined-only "$program.debug" |
    awk '$2 == "T" && $3 ~ /^_ZN8kestrune/ {print $1, $3; exit}')
  [ -n "${address:-}" ] || { fail "$program.debug names no function of ours" && continue; }
  where=$("$addr2line" -f -e "$program" "0x$address" | paste -sd ' ')
  case $where in
    "?? "* | *"??:"*) fail "$program: $name at 0x$address reads as $where" ;;
    *:[0-9]*) echo "ok   $program: $where" ;;
    *) fail "$program: $name at 0x$address reads as $where" ;;
  esac
done
[ $failed -eq 0 ] && echo "$# programs read, 0 failed" || exit 1
