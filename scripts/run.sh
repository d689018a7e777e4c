#!/usr/bin/env bash
# Builds and runs the program. With the path of your own iNES file of the game it builds the
# game from it and plays it; without one it builds and runs the test cartridge in a window.
# Options after the ROM path (or, without one, all options) go to the program. Another
# cartridge than the game's is refused in one line before anything is translated.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
corvatine_install_missing

build="$corvatine_root/build"
rom=""
if [ $# -ge 1 ] && [ "${1#-}" = "$1" ]; then
  if [ ! -f "$1" ]; then
    echo "run.sh: no such ROM file: $1" >&2
    exit 1
  fi
  given="$1"
  rom="$(realpath "$1")"
  shift
fi
corvatine_configure "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVATINE_ROM="$rom"
if [ -n "$rom" ]; then
  cmake --build "$build" -j "$corvatine_jobs" --target corvatine_translator
  "$build/tools/translator/corvatine_translator" --check-game-rom "$given" || exit 1
  cmake --build "$build" -j "$corvatine_jobs" --target corvatine
  exec "$build/corvatine" "$rom" "$@"
fi
cmake --build "$build" -j "$corvatine_jobs" --target corvatine_testcart
exec "$build/corvatine_testcart" "$build/tests/cartridge/cart.nes" "$@"
