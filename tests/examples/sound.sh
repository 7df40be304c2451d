#!/bin/sh
# Runs the sound example headless for 90 frames on SDL's disk audio driver
# and checks that it ends cleanly, that its sounds loaded, and that music
# was heard (the captured samples are not silence).
# Usage: sound.sh <sound_example binary> <examples/sound folder>
set -eu
program=$1
source=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$source/effect.wav" "$source/music.ogg" "$dir/"
cd "$dir"
SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$dir/out.raw" \
  KRLIB_INSTANCE_SCOPE="sound-example-$$" "$program" --frames 90 > stdout.txt 2>/dev/null
cat stdout.txt
grep -q "sound_example: music at" stdout.txt
iconv -f CP932 -t UTF-8 Log.txt > log.txt
if grep -q "読み込めませんでした\|サウンドハンドル値が異常です" log.txt; then
  echo "a sound call failed:"; grep "読み込めませんでした\|サウンドハンドル値が異常です" log.txt
  exit 1
fi
grep -q "Alloc num:0" log.txt || { echo "blocks left at the end"; exit 1; }
# Samples louder than 1000 (of 32767): the music and the effect.
loud=$(od -An -td2 -v out.raw | tr -s ' ' '\n' | awk '$1 > 1000 || $1 < -1000 { n++ } END { print n + 0 }')
echo "loud samples: $loud"
[ "$loud" -gt 10000 ]
