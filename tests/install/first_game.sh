#!/bin/sh
# first_game.sh BUILD_DIR SOURCE_DIR
# The "Your first game" program of README.md, cut out of the README between
# its markers, compiled against the installed package with pkg-config and
# started headless beside its picture: it must get through start-up and the
# graphic load and still be running its frame loop when it is stopped.
set -eu
build=$1; src=$2
work=$(mktemp -d "$build/first-game.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }

sed -n '/<!-- first-game -->/,/<!-- \/first-game -->/p' "$src/README.md" | sed '1,2d;$d' | sed '$d' >"$work/game.cpp"
lines=$(wc -l <"$work/game.cpp")
[ "$lines" -ge 15 ] || { echo "no program between the README's markers"; cat "$work/game.cpp"; exit 1; }
PKG_CONFIG_PATH="$prefix/lib/pkgconfig" c++ -std=c++20 -Wall -Wextra -Werror -o "$work/game" "$work/game.cpp" \
  $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs krlib) 2>"$work/build.log" \
  || { cat "$work/build.log"; exit 1; }

mkdir "$work/run"
cp "$src/assets/p1ship_hull.png" "$work/run/"
cd "$work/run"
status=0
SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy KRLIB_INSTANCE_SCOPE="first-game-$$" timeout 4 "$work/game" || status=$?
log=$(iconv -f CP932 -t UTF-8 Log.txt | tr -d '\r')
if [ "$status" -ne 124 ]; then echo "the first game ended with $status"; echo "$log" | tail -n 20; exit 1; fi
if echo "$log" | grep -q "LoadGraphic:\|Error\|失敗\|読み込めません"; then echo "$log" | grep "LoadGraphic:\|Error\|失敗\|読み込めません"; exit 1; fi
echo "the README's first game ($lines lines) built against the package and ran its frame loop"
