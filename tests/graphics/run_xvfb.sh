#!/bin/sh
# Runs the real-window graphics test on a private X server of 640 x 480, so
# that full screen at the default screen size is a listed display mode.
# Exit 77 (skipped) when the tools are missing.
test_binary="$1"
for tool in import; do
    command -v "$tool" >/dev/null 2>&1 || { echo "$tool missing: skipped"; exit 77; }
done
unset SDL_VIDEODRIVER
export KRLIB_REAL_WINDOW=1
export KRLIB_INSTANCE_SCOPE="xvfb-graphics-$$"
exec "$(dirname "$0")/../../scripts/xvfb-session" 640x480x24 \
    "$test_binary" --gtest_filter='GraphicsRealWindow.*'
