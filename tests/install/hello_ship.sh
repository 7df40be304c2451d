#!/bin/sh
# hello_ship.sh BUILD_DIR SOURCE_DIR
# Installs the built library into a fresh prefix, builds examples/hello_ship
# against it twice (through find_package(KrLib) and through pkg-config), and
# starts the CMake-built program headless: it must get through start-up and
# the model load and still be waiting for a key when it is stopped. A program
# defining functions named like the library's internal ones must link and run.
# The "Your first game" program of README.md, cut out between its markers,
# must build the same way and still be running its frame loop when stopped.
set -eu
build=$1; src=$2
work=$(mktemp -d "$build/install-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
for f in include/krlib/KrLib.h lib/libkrlib.a lib/cmake/KrLib/KrLibConfig.cmake lib/pkgconfig/krlib.pc \
         bin/krview bin/krarc; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
# Nothing of the build tree may leak into the package.
if grep -rl "$build" "$prefix/lib/cmake" "$prefix/lib/pkgconfig"; then echo "build paths in the package files"; exit 1; fi

cmake -S "$src/examples/hello_ship" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/cmake-build" -j4 >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }

# pkg-config
PKG_CONFIG_PATH="$prefix/lib/pkgconfig" c++ -std=c++20 -o "$work/hello_pc" "$src/app/main.cpp" \
  $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs krlib)

# The archive defines no global symbol but the calls of KrLib.h.
for name in $(nm -g --defined-only -C "$prefix/lib/libkrlib.a" | awk 'NF >= 3 { sub(/\(.*/, "", $3); print $3 }'); do
  grep -q "[^A-Za-z0-9_]$name(" "$prefix/include/krlib/KrLib.h" || { echo "libkrlib.a exports $name"; exit 1; }
done
# A program with functions of its own named like the library's internal ones
# links against the package and runs with the library calling its own.
PKG_CONFIG_PATH="$prefix/lib/pkgconfig" c++ -std=c++20 -o "$work/own_names" "$src/tests/install/own_names.cpp" \
  $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs krlib) 2>"$work/own_names.log" \
  || { cat "$work/own_names.log"; exit 1; }
mkdir "$work/own"
(cd "$work/own" && SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy KRLIB_INSTANCE_SCOPE="own-names-$$" "$work/own_names") \
  || { echo "own_names failed"; exit 1; }
[ -s "$work/own/Log.txt" ] || { echo "own_names: the library wrote no log"; exit 1; }

# The README's first game, beside its picture.
sed -n '/<!-- first-game -->/,/<!-- \/first-game -->/p' "$src/README.md" | sed '1,2d;$d' | sed '$d' >"$work/game.cpp"
[ "$(wc -l <"$work/game.cpp")" -ge 15 ] || { echo "no program between the README's markers"; exit 1; }
PKG_CONFIG_PATH="$prefix/lib/pkgconfig" c++ -std=c++20 -Wall -Wextra -Werror -o "$work/game" "$work/game.cpp" \
  $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs krlib) 2>"$work/game.log" \
  || { cat "$work/game.log"; exit 1; }
mkdir "$work/game-run"
cp "$src/assets/"* "$work/game-run/"
status=0
(cd "$work/game-run" && SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy KRLIB_INSTANCE_SCOPE="first-game-$$" \
  timeout 4 "$work/game") || status=$?
if [ "$status" -ne 124 ]; then echo "the first game ended with $status"; exit 1; fi
if iconv -f CP932 -t UTF-8 "$work/game-run/Log.txt" | grep "LoadGraphic:\|Error\|失敗\|読み込めません"; then exit 1; fi

# Headless run: it has started and loaded the ship when it is still waiting
# for a key after a few seconds (timeout's 124) and the log says nothing failed.
mkdir "$work/run"
cp "$src/assets/"* "$work/run/"
cd "$work/run"
status=0
SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy KRLIB_INSTANCE_SCOPE="hello-ship-$$" \
  timeout 6 "$work/cmake-build/hello_ship" || status=$?
log=$(iconv -f CP932 -t UTF-8 Log.txt | tr -d '\r')
if [ "$status" -ne 124 ]; then echo "hello_ship ended with $status"; echo "$log" | tail -n 20; exit 1; fi
# A model that does not load says so ("... Error : ", "読み込めません", "失敗").
if echo "$log" | grep -q "Error\|失敗\|読み込めません"; then echo "$log" | grep "Error\|失敗\|読み込めません"; exit 1; fi
echo "hello_ship built with CMake and pkg-config, started and waits for a key; own_names linked and ran; the README's first game built and ran its frame loop"
