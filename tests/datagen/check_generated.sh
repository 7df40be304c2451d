#!/bin/sh
# check_generated.sh MAKE_TEST_DATA DATA_DIR
# Every file make_test_data writes is in DATA_DIR with the same bytes.
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$1" "$work"
status=0
count=0
for f in $(cd "$work" && find . -type f | sort); do
  count=$((count + 1))
  if ! cmp -s "$work/$f" "$2/$f"; then
    echo "tests/data/${f#./} differs from what make_test_data writes (run: make_test_data tests/data)"
    status=1
  fi
done
[ $count -gt 0 ] || { echo "make_test_data wrote nothing"; exit 1; }
[ $status -eq 0 ] && echo "$count generated files up to date"
exit $status
