#!/bin/sh
# Runs the sound example in a real window on a private X server and drives
# it with real keys: Up raises the music's volume, Right pans it, Z plays
# the effect. Exit 77 (skipped) when the tools are missing.
# Usage: sound_keys.sh <sound_example binary> <examples/sound folder>
set -eu
for tool in Xvfb xauth xdotool; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool missing: skipped"; exit 77; }
done
program=$1
source=$2
session="$(cd "$(dirname "$0")/../../scripts" && pwd)/xvfb-session"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$source/effect.wav" "$source/music.ogg" "$dir/"
cd "$dir"
cat > drive.sh <<EOS
SDL_AUDIODRIVER=dummy KRLIB_INSTANCE_SCOPE="sound-keys-\$\$" "$program" --frames 100000 > stdout.txt 2>/dev/null &
pid=\$!
# The window takes keys once it has the focus (no window manager gives it).
wid=\$(xdotool search --sync --onlyvisible --pid \$pid | head -n 1)
xdotool windowfocus --sync \$wid
sleep 0.5
xdotool keydown Up; sleep 0.5; xdotool keyup Up
xdotool keydown Right; sleep 0.5; xdotool keyup Right
xdotool key z; sleep 0.2; xdotool key space; sleep 0.5
# Esc ends the program; the frame count only bounds a run whose keys never arrive.
xdotool keydown Escape; sleep 0.3; xdotool keyup Escape
wait \$pid
EOS
unset SDL_VIDEODRIVER
"$session" 800x600x24 sh drive.sh
cat stdout.txt
# volume went up from 200, pan right from 0, the effect played at the start and on two keys
awk '/sound_example:/ {
  for (i = 1; i <= NF; ++i) { if ($i == "volume") v = $(i + 1); if ($i == "pan") p = $(i + 1); if ($i == "effects") n = $(i + 1) }
  ok = (v + 0 > 200) && (p + 0 > 0) && (n + 0 >= 3) }
  END { exit ok ? 0 : 1 }' stdout.txt
