#!/bin/sh
# command_lines.sh KRVIEW KRMV1 MKSHIP KRARC KRLOAD
# Every tool's command line: --help, no argument, each bad argument, a
# missing file, a directory and a file that is not what the tool reads.
# Each row: the exit code, the stream (out or err) and a pattern it must
# hold. No tool leaves a Log.txt behind, and --log FILE keeps the log.
set -eu
krview=$1 krmv1=$2 mkship=$3 krarc=$4 krload=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir folder
echo "just some text" > text.txt
failures=0
check() {
  want=$1 stream=$2 pattern=$3
  shift 3
  status=0
  "$@" >out.txt 2>err.txt </dev/null || status=$?
  if [ "$status" -ne "$want" ] || ! grep -q -e "$pattern" "$stream.txt"; then
    echo "FAIL: $(basename "$1") ${*#"$1"}: exit $status (want $want), $stream lacks '$pattern'"
    echo "  out: $(head -c 300 out.txt)"
    echo "  err: $(head -c 300 err.txt)"
    failures=$((failures + 1))
  fi
  if [ "$want" -eq 0 ] && [ -s err.txt ]; then
    echo "FAIL: $(basename "$1") ${*#"$1"}: wrote to standard error: $(head -c 200 err.txt)"
    failures=$((failures + 1))
  fi
}

# tool      exit stream pattern                                                       arguments
check 0 out "^usage: krview"                                                   "$krview" --help
check 2 err "krview: no model file given"                                      "$krview"
check 2 err "krview: --size: expected WIDTHxHEIGHT, got 'abc'"                 "$krview" --size abc text.txt
check 2 err "krview: --size: expected WIDTHxHEIGHT from 320x240 to 1920x1080, got '0x0'" "$krview" --size 0x0 text.txt
check 2 err "krview: --size: expected a value"                                 "$krview" text.txt --size
check 2 err "krview: --speed: expected a number above 0, got 'abc'"            "$krview" --speed abc text.txt
check 2 err "krview: --angle: expected YAW,PITCH in degrees, got '30'"         "$krview" --angle 30 text.txt
check 2 err "krview: --time: expected a number, got 'soon'"                    "$krview" --time soon text.txt
check 2 err "krview: --screenshot: expected a value"                           "$krview" --screenshot
check 2 err "krview: --bogus: unknown option"                                  "$krview" --bogus text.txt
check 2 err "krview: b.x: only one model file is read (a.x was given first)"   "$krview" a.x b.x
check 1 err "krview: missing.x: no such file"                                  "$krview" --info missing.x
check 1 err "krview: folder: is a directory, not a file"                       "$krview" --info folder
check 1 err "krview: .*Load Error"                                             "$krview" --info text.txt

check 0 out "^usage: krmv1"                                                    "$krmv1" --help
check 2 err "krmv1: no model file given"                                       "$krmv1"
check 2 err "krmv1: expected IN_MODEL OUT.mv1"                                 "$krmv1" text.txt
check 2 err "krmv1: c.mv1: one conversion at a time"                           "$krmv1" a.x b.mv1 c.mv1
check 2 err "krmv1: --info: expected a value"                                  "$krmv1" --info
check 2 err "krmv1: --info takes one file and no others"                       "$krmv1" --info a.mv1 b.mv1
check 2 err "krmv1: --bogus: unknown option"                                   "$krmv1" --bogus a.x b.mv1
check 1 err "krmv1: missing.x: no such file"                                   "$krmv1" missing.x out.mv1
check 1 err "krmv1: folder: is a directory, not a file"                        "$krmv1" folder out.mv1
check 1 err "krmv1: .*Load Error"                                              "$krmv1" text.txt out.mv1
check 1 err "krmv1: text.txt is not a readable MV1 file"                       "$krmv1" --info text.txt

check 0 out "^usage: mkship"                                                   "$mkship" --help
check 2 err "mkship: no output folder given"                                   "$mkship"
check 2 err "mkship: --bogus: unknown option"                                  "$mkship" --bogus
check 2 err "mkship: other: one output folder only (folder was given first)"   "$mkship" folder other
check 1 err "mkship: missing: not a folder"                                    "$mkship" missing
check 1 err "mkship: text.txt: not a folder"                                   "$mkship" text.txt
check 0 out "mkship: wrote folder/p1ship.x"                                    "$mkship" folder

check 0 out "^usage: krarc"                                                    "$krarc" --help
check 0 out "^usage: krarc"                                                    "$krarc" list --help
check 2 err "krarc: no command given"                                          "$krarc"
check 2 err "krarc: frob: unknown command (pack, list, extract or verify)"     "$krarc" frob
check 2 err "krarc: list: expected ARCHIVE, got 0 arguments"                   "$krarc" list
check 2 err "krarc: extract: expected ARCHIVE DIR, got 1 argument"             "$krarc" extract a.KRA
check 2 err "krarc: --version: expected an integer from 0 to 4, got '9'"       "$krarc" pack folder a.KRA --version 9
check 2 err "krarc: --code-page: expected 932, 949, 950 or 936, got '1252'"    "$krarc" pack folder a.KRA --code-page 1252
check 2 err "krarc: --key: expected a value"                                   "$krarc" list a.KRA --key
check 2 err "krarc: --force: not an option of krarc list"                      "$krarc" list a.KRA --force
check 1 err "krarc: error: missing.KRA: no such file"                          "$krarc" list missing.KRA
check 1 err "krarc: error: folder: is a directory, not a file"                 "$krarc" verify folder
check 1 err "krarc: error: text.txt: not a KRA archive"                        "$krarc" list text.txt
check 1 err "krarc: error: not a directory: text.txt"                          "$krarc" pack text.txt a.KRA

check 0 out "^usage: krload"                                                   "$krload" --help
check 2 err "krload: no file given"                                            "$krload"
check 2 err "krload: --bogus: unknown option"                                  "$krload" --bogus a.x
check 0 out "folder/p1ship.x: loaded"                                          "$krload" folder/p1ship.x
check 1 out "text.txt: loaded"                                                 "$krload" text.txt missing.png
check 1 out "missing.png: refused: LoadGraphic: .*missing.png"                 "$krload" text.txt missing.png
check 1 out "a.bin: refused: not a kind of file krload knows"                  "$krload" a.bin

# --log FILE keeps the library's log; without it no tool leaves a Log.txt.
check 1 err "Load Error"                                                       "$krview" --info --log view.log text.txt
grep -q "Load Error" view.log 2>/dev/null || { echo "FAIL: krview --log kept no log"; failures=$((failures + 1)); }
check 0 out "loaded"                                                           "$krload" --log load.log folder/p1ship.x
grep -q "Alloc memory dump" load.log 2>/dev/null || { echo "FAIL: krload --log kept no dump"; failures=$((failures + 1)); }
find . -name Log.txt | grep -q . && { echo "FAIL: a tool left $(find . -name Log.txt)"; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] || exit 1
echo "command lines: every case as expected"
