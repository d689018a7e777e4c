#!/usr/bin/env bash
# Builds the runtime, the translator, the test cartridge and the tests with AddressSanitizer
# and UBSan, and runs every test. With CORVATINE_ROM=path/to/rom.nes in the environment, the
# checks that need the game's ROM run too; without it they report themselves as skipped.
# Then every fuzz target runs for about 20 seconds on its corpus (scripts/fuzz.sh), also when a
# test failed; a crash, a leak or a sanitizer report fails the run. The run ends with one
# summary: each skipped test with the reason it gave, the failed tests, the figures of the tests
# and of the fuzzing, and the closing line "N passed, N failed, N skipped" over the tests and
# the fuzz targets together. The exit status is the tests' when they failed, else the
# fuzzing's. CORVATINE_JOBS=N runs N compiles, tests and fuzz targets at once (default: every
# core).
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
corvatine_install_missing "${corvatine_program_packages[@]}" "${corvatine_test_packages[@]}" "${corvatine_fuzz_packages[@]}"

build="$corvatine_root/build-test"
corvatine_configure "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVATINE_SANITIZE=ON \
  ${CORVATINE_ROM:+-DCORVATINE_ROM="$CORVATINE_ROM"}
status=0
cmake --build "$build" -j "$corvatine_jobs" || status=$?
if [ "$status" -ne 0 ]; then
  echo "test.sh: the build failed (status $status): no test was run, and no fuzz target" >&2
  exit "$status"
fi
# ctest's report of every test, with the output that tells why a skipped test was skipped.
report="$build/Testing/test-report.xml"
rm -f "$report"
(cd "$build" && ctest -j "$corvatine_jobs" --output-on-failure --timeout 600 --output-junit "$report" \
  --test-output-size-passed 65536) || status=$?
if [ "$status" -ne 0 ]; then
  echo "test.sh: tests failed (ctest's status $status); the fuzz targets run all the same" >&2
fi
echo
fuzz_seconds=20
fuzz_status=0
"$corvatine_root/scripts/fuzz.sh" "$fuzz_seconds" || fuzz_status=$?
python3 "$corvatine_root/scripts/test_summary.py" "$report" "$status" "$corvatine_root/build-fuzz/runs/results" \
  "$fuzz_status" "$fuzz_seconds" "$build/Testing/Temporary/LastTest.log"
if [ "$status" -ne 0 ]; then exit "$status"; fi
exit "$fuzz_status"
