#!/bin/sh
# Runs the real-window input test on a private X server (xvfb-run, no
# window manager). Exit 77 (skipped) when the tools are missing.
test_binary="$1"
for tool in xvfb-run xdotool xwininfo; do
    command -v "$tool" >/dev/null 2>&1 || { echo "$tool missing: skipped"; exit 77; }
done
unset SDL_VIDEODRIVER
export KRLIB_REAL_WINDOW=1
export KRLIB_INSTANCE_SCOPE="xvfb-$$"
exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
    "$test_binary" --gtest_filter='InputRealWindow.*'
