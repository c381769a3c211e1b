#!/usr/bin/env bash
# A build without one of the window systems configures, builds, passes the unit tests of the
# rooms it has, and says at run time, in one line and with status 2, what it lacks when it is
# started on that system:
#   tests/backends.sh SOURCE_DIR WORK_DIR
# Builds the two programs (the command and the window program) and those tests with
# -DQUORVANE_X11=OFF and with -DQUORVANE_WAYLAND=OFF, each in WORK_DIR/<backend>-off.
set -euo pipefail
SOURCE=$(cd "${1:?source dir}" && pwd)
WORK=${2:?work dir}
mkdir -p "$WORK"
failures=0

expect() {  # expect NAME EXPECTED_LINE COMMAND...: status 2 and exactly that line on stderr
  local name=$1 expected=$2
  shift 2
  local errors status=0
  errors=$("$@" 2>&1 >/dev/null) || status=$?
  if [[ $status -ne 2 || "$errors" != "$expected" ]]; then
    echo "FAIL: $name: status $status, said: $errors (expected: $expected)"
    failures=$((failures + 1))
  else
    echo "ok: $name: $errors"
  fi
}

for off in X11 WAYLAND; do
  build=$WORK/${off,,}-off
  cmake -S "$SOURCE" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVANE_WERROR=ON \
    -DQUORVANE_$off=OFF -DQUORVANE_TESTS=ON -DQUORVANE_BENCH=OFF > "$build.log" 2>&1 ||
    { cat "$build.log"; exit 1; }
  grep -q "Window system $off: left out" "$build.log" || { echo "FAIL: $off not left out"; exit 1; }
  cmake --build "$build" >> "$build.log" 2>&1 || { tail -50 "$build.log"; exit 1; }
  # The include checks are the source tree's, the same in every build: the full build runs them.
  if (cd "$build" && QT_QPA_PLATFORM=offscreen ctest -L unit -E '^check_includes' -j4 \
        --output-on-failure >> "$build.log" 2>&1); then
    echo "ok: $off=OFF, $(grep -E 'tests passed' "$build.log" | tail -1)"
  else
    echo "FAIL: $off=OFF, unit tests:"; grep -E 'tests passed|\(Failed\)' "$build.log"
    # What the failing tests said, first of all.
    grep -E -A12 '^[^ ]*:[0-9]+: Failure' "$build.log" | head -80
    failures=$((failures + 1))
  fi
  platform=${off,,}
  name=$([[ $off == X11 ]] && echo X11 || echo Wayland)
  line="quorvane: This quorvane was built without $name."
  expect "$off=OFF, the command" "$line" \
    env QUORVANE_PLATFORM=$platform "$build/quorvane" --full "$WORK/grab.bmp"
  expect "$off=OFF, the window program" "$line" \
    env QUORVANE_PLATFORM=$platform QT_QPA_PLATFORM=offscreen "$build/quorvane"
  [[ ! -e "$WORK/grab.bmp" ]] || { echo "FAIL: $off=OFF wrote a file"; failures=$((failures + 1)); }
done
exit $((failures > 0))
