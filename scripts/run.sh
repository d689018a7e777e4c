#!/usr/bin/env bash
# Builds and runs the program. With the path of your own iNES file of the game it builds the
# game from it and plays it; without one it runs the test cartridge. Options after the ROM path
# go to the program.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
corvatine_install_missing

build="$corvatine_root/build"
rom=""
if [ $# -ge 1 ] && [ "${1#-}" = "$1" ]; then
  rom="$(realpath "$1")"
  shift
fi
cmake -S "$corvatine_root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVATINE_ROM="$rom"
cmake --build "$build" -j "$corvatine_jobs"

echo "The program is not assembled yet; the build made the runtime and its tests."
