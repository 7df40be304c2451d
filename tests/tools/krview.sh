#!/bin/sh
# krview.sh KRVIEW
# The viewer headless: a screenshot of a small model (size, and the model
# at the centre), the same model posed by its animation at two times, the
# info listing, and a broken file's log line and exit code.
set -eu
krview=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cat > quad.x <<'X'
xof 0302txt 0032
Material White { 1.0;1.0;1.0;1.0;; 10.0; 0.0;0.0;0.0;; 0.0;0.0;0.0;; }
Frame Board { FrameTransformMatrix { 1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1;; }
 Mesh { 4; -1;-1;0;, -1;1;0;, 1;1;0;, 1;-1;0;; 1; 4;0,1,2,3;;
  MeshMaterialList { 1; 1; 0;; {White} } } }
X
fail() { echo "krview test: $*"; exit 1; }

"$krview" --screenshot shot.png --size 320x240 --angle 0,0 quad.x >out.txt 2>err.txt || fail "screenshot failed: $(cat err.txt)"
[ "$(od -An -tx1 -N8 shot.png | tr -d ' \n')" = "89504e470d0a1a0a" ] || fail "shot.png is not a PNG"
[ "$(od -An -tu1 -j16 -N8 shot.png | tr -s ' ' | sed 's/^ //')" = "0 0 1 64 0 0 0 240" ] || fail "shot.png is not 320 x 240"
# The board fills the centre; the corner is the background (40, 46, 60).
centre=$(convert shot.png -crop 1x1+160+120 -depth 8 txt:- | tail -n 1)
corner=$(convert shot.png -crop 1x1+300+230 -depth 8 txt:- | tail -n 1)
case "$corner" in *"(40,46,60)"*) ;; *) fail "corner is not the background: $corner" ;; esac
case "$centre" in *"(40,46,60)"*) fail "nothing drawn at the centre: $centre" ;; esac

"$krview" --info quad.x >info.txt 2>err.txt || fail "info failed: $(cat err.txt)"
grep -q "^frames: 1" info.txt && grep -q "Board" info.txt && grep -q "^materials: 1" info.txt \
  && grep -q "2 triangles" info.txt || fail "info listing: $(cat info.txt)"

# The same board sliding 3 units along +x in 10 key ticks: --time poses it.
{ sed -n '1,5p' quad.x
  echo 'AnimationSet Slide { Animation { {Board}'
  echo ' AnimationKey { 2; 2; 0;3;0.0,0.0,0.0;;, 10;3;3.0,0.0,0.0;;; } } }'; } > slide.x
pixel() { convert "$1" -crop "1x1+$2+120" -depth 8 txt:- | tail -n 1; }
"$krview" --screenshot t0.png --size 320x240 --angle 0,0 --time 0 slide.x >out.txt 2>err.txt || fail "posed screenshot: $(cat err.txt)"
"$krview" --screenshot t5.png --size 320x240 --angle 0,0 --time 5 slide.x >out.txt 2>err.txt || fail "posed screenshot: $(cat err.txt)"
case "$(pixel t0.png 160)" in *"(40,46,60)"*) fail "time 0: the board is not at the centre" ;; esac
case "$(pixel t0.png 250)" in *"(40,46,60)"*) ;; *) fail "time 0: the board reaches the right" ;; esac
case "$(pixel t5.png 160)" in *"(40,46,60)"*) ;; *) fail "time 5: the board did not slide away from the centre" ;; esac
case "$(pixel t5.png 250)" in *"(40,46,60)"*) fail "time 5: the board is not half way to the right" ;; esac
"$krview" --info slide.x >info.txt 2>err.txt && grep -q "Slide  length 10" info.txt || fail "animation listing: $(cat info.txt)"

printf 'xof 0302txt 0032\nFrame Broken { Mesh { 3; 0;0;0;, 1;0;0;' > broken.x
status=0
"$krview" --screenshot no.png broken.x >out.txt 2>err.txt || status=$?
[ "$status" -eq 1 ] || fail "a broken file exits with $status"
grep -q "Load XFile" err.txt || fail "no log line for the broken file: $(cat err.txt)"
[ ! -e no.png ] || fail "a screenshot was written for a broken file"
status=0
"$krview" --info missing.x >out.txt 2>err.txt || status=$?
[ "$status" -eq 1 ] && grep -q "missing.x" err.txt || fail "a missing file: $status $(cat err.txt)"
echo "krview: screenshot, posed screenshot, info and errors as expected"
