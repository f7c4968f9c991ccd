#!/usr/bin/env bash
# The unpacked zip's window starts its core over the named pipe; switched on, the core carries a
# download from the build machine's curl through its mixed port to a local server, byte for byte.
# Leaves screenshots of the home page, before and after, in SHOTS. Runs under
# cmake/windows/under-wine, which gives it a display.
#
#   carries_a_download.sh ZIP SHOTS
set -euo pipefail
zip=$1
shots=$2
work=$(mktemp -d)
server=
cleanup() {
  [ -z "$server" ] || kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$shots" "$work/served"
unzip -q "$zip" -d "$work"
head -c 8000000 /dev/urandom >"$work/served/file"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/served" >/dev/null 2>&1 &
server=$!

cd "$work"/Kestrune-*
WINEPATH= wine ./Kestrune.exe >"$work/app.log" 2>&1 &
window=
for _ in $(seq 60); do
  window=$(xdotool search --name '^Kestrune$' 2>/dev/null | head -n 1) && [ -n "$window" ] && break
  sleep 0.5
done
[ -n "$window" ] || { echo "FAIL: no window; the app said:" && tail -n 20 "$work/app.log"; exit 1; }
sleep 5
import -window root "$shots/home.png"

# The switch at the top, and the dialog's Connect, which a profile without servers asks for.
xdotool mousemove --window "$window" 446 95 click 1
sleep 2
xdotool mousemove --window "$window" 324 427 click 1
for _ in $(seq 40); do
  curl -s -o /dev/null --max-time 1 "http://127.0.0.1:7890" && break || sleep 0.5
done

if ! curl -sS --max-time 60 -x http://127.0.0.1:7890 -o "$work/got" "http://127.0.0.1:$port/file"; then
  echo "FAIL: the download through the mixed port did not finish" && exit 1
fi
cmp "$work/got" "$work/served/file" || { echo "FAIL: the download arrived changed"; exit 1; }
# The page once it has caught up with the core.
sleep 2
import -window root "$shots/connected.png"
echo "1 passed, 0 failed"
