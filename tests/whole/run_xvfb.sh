#!/bin/sh
# Runs the real-window tests of the public calls on a private X server
# (Xvfb, no window manager). Exit 77 (skipped) when the tools are missing.
# Optional: the tests to run (default the public calls' real-window tests)
# and the screen size (default 1600x1000).
test_binary="$1"
filter="${2:-PublicRealWindow.*}"
screen="${3:-1600x1000}"
for tool in xdotool xwininfo import; do
    command -v "$tool" >/dev/null 2>&1 || { echo "$tool missing: skipped"; exit 77; }
done
unset SDL_VIDEODRIVER
export KRLIB_REAL_WINDOW=1
export KRLIB_INSTANCE_SCOPE="xvfb-public-$$"
exec "$(dirname "$0")/../../scripts/xvfb-session" ${screen}x24 \
    "$test_binary" --gtest_filter="$filter"
