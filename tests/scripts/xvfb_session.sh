#!/bin/sh
# xvfb_session.sh SESSION
# Four sessions started at once each get a server of their own (each
# command sees its own display, answering, for its whole run), a client
# without the session's cookie is refused, and the command's exit status
# is the session's. Exit 77 (skipped) when Xvfb, xauth or xdpyinfo is missing.
set -u
session=$1
for tool in Xvfb xauth xdpyinfo; do
    command -v "$tool" >/dev/null 2>&1 || { echo "$tool missing: skipped"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Each command writes its display at the start and checks at the end that
# the server answering there still has the root window it saw first.
for i in 1 2 3 4; do
    "$session" 320x240x24 sh -c '
        root=$(xdpyinfo 2>/dev/null | grep -c "screen #0")
        echo "$DISPLAY" > "$1/display.$2"
        sleep 1
        [ "$root" = 1 ] && xdpyinfo >/dev/null 2>&1 && exit 5' sh "$work" "$i" &
    eval "pid$i=\$!"
done
for i in 1 2 3 4; do
    eval "wait \$pid$i"
    status=$?
    [ "$status" -eq 5 ] || fail "session $i ended with $status, not its command's 5"
done
count=$(cat "$work"/display.* 2>/dev/null | sort -u | wc -l)
[ "$count" -eq 4 ] || fail "four sessions shared displays: $(cat "$work"/display.* | tr '\n' ' ')"

"$session" 320x240x24 sh -c 'XAUTHORITY=/nonexistent xdpyinfo >/dev/null 2>&1 && exit 1; exit 0' ||
    fail "a client without the cookie was let in"

[ "$failures" -eq 0 ] && echo "all sessions were private"
exit $((failures != 0))
