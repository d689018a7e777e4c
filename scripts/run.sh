#!/usr/bin/env bash
# Builds and runs the program. With the path of your own iNES file of the game it builds the
# game from it and plays it; without one it builds and runs the test cartridge in a window.
# Options after the ROM path (or, without one, all options) go to the program. Another
# cartridge than the game's is refused in one line before anything is translated.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
corvatine_install_missing "${corvatine_program_packages[@]}"

build="$corvatine_root/build"
rom=""
if [ $# -ge 1 ] && [ "${1#-}" = "$1" ]; then
  # What the path is, when it is no ROM file to read.
  problem=""
  if [ -L "$1" ] && [ ! -e "$1" ]; then problem="$1 is a link to a missing file ($(readlink -- "$1"))"
  elif [ ! -e "$1" ]; then problem="no such ROM file: $1"
  elif [ -d "$1" ]; then problem="$1 is a directory, not a ROM file"
  elif [ ! -f "$1" ]; then problem="$1 is not a regular file (a device, a pipe or a socket), not a ROM file"
  elif [ ! -r "$1" ]; then problem="$1 cannot be read (no permission)"
  fi
  if [ -n "$problem" ]; then
    echo "run.sh: $problem" >&2
    exit 1
  fi
  given="$1"
  rom="$(realpath "$1")"
  shift
fi
if [ -n "$rom" ]; then
  # The ROM is checked before the build is configured for it: a refused file leaves the build
  # as it was, so that the next run does not configure it again. The translator that checks it
  # does not depend on the ROM: a build configured before is used as it is, a new one is
  # configured as a run without a ROM configures it.
  if [ ! -f "$build/build.ninja" ]; then corvatine_configure "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVATINE_TESTS=OFF -DCORVATINE_ROM=; fi
  cmake --build "$build" -j "$corvatine_jobs" --target corvatine_translator
  "$build/tools/translator/corvatine_translator" --check-game-rom "$given" || exit 1
  corvatine_configure "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVATINE_TESTS=OFF -DCORVATINE_ROM="$rom"
  cmake --build "$build" -j "$corvatine_jobs" --target corvatine
  exec "$build/corvatine" "$rom" "$@"
fi
corvatine_configure "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVATINE_TESTS=OFF -DCORVATINE_ROM=
cmake --build "$build" -j "$corvatine_jobs" --target corvatine_testcart
exec "$build/corvatine_testcart" "$build/tests/cartridge/cart.nes" "$@"
