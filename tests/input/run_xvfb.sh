#!/bin/sh
# Runs the real-window input test on a private X server (Xvfb, no
# window manager). Exit 77 (skipped) when the tools are missing.
test_binary="$1"
for tool in xdotool xwininfo; do
    command -v "$tool" >/dev/null 2>&1 || { echo "$tool missing: skipped"; exit 77; }
done
unset SDL_VIDEODRIVER
export KRLIB_REAL_WINDOW=1
export KRLIB_INSTANCE_SCOPE="xvfb-$$"
exec "$(dirname "$0")/../../scripts/xvfb-session" 1280x1024x24 \
    "$test_binary" --gtest_filter='InputRealWindow.*'
