#!/usr/bin/env bash
# Builds the runtime, the translator, the test cartridge and the tests with AddressSanitizer
# and UBSan, and runs every test. With CORVATINE_ROM=path/to/rom.nes in the environment, the
# checks that need the game's ROM run too; without it they report themselves as skipped.
# Then every fuzz target runs for about 20 seconds on its corpus (scripts/fuzz.sh); a crash, a
# leak or a sanitizer report fails the run.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
corvatine_install_missing

build="$corvatine_root/build-test"
cmake -S "$corvatine_root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVATINE_SANITIZE=ON \
  ${CORVATINE_ROM:+-DCORVATINE_ROM="$CORVATINE_ROM"}
cmake --build "$build" -j "$corvatine_jobs"
(cd "$build" && ctest -j "$corvatine_jobs" --output-on-failure --timeout 600)
"$corvatine_root/scripts/fuzz.sh" 20
