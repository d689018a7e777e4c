#!/usr/bin/env bash
# What closing the launcher costs: the program (the test cartridge's, Release build) is started
# with its launcher under a virtual display, left until it is at rest, and closed (the window's
# close, then Escape, in turn); the processor time it takes from the close to its end is printed
# for each run, with the least, the median and the most.
#
#   scripts/bench_close.sh [RUNS] [BUSY]
#
# RUNS runs (10 unless given), each with BUSY processes spinning beside it (0 unless given; twice
# the processors makes a busy machine).
#
# It builds in build-bench/ (Release) like scripts/bench.sh; CORVATINE_BENCH_BUILD=DIR runs the
# program already built in the build directory DIR instead.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
corvatine_install_missing "${corvatine_program_packages[@]}" xvfb xauth python3 xdotool

runs="${1:-10}"
busy="${2:-0}"
for value in "$runs" "$busy"; do
  if ! [[ "$value" =~ ^[0-9]{1,4}$ ]]; then
    echo "bench_close.sh: runs and busy processes are whole numbers, not '$value'" >&2
    exit 2
  fi
done
if [ "$runs" -lt 1 ]; then
  echo "bench_close.sh: at least one run" >&2
  exit 2
fi

corvatine_build_bench corvatine_testcart
build="$corvatine_bench_build"
echo "Closing the launcher $runs times beside $busy busy processes"
xvfb-run -a -s "-screen 0 1920x1200x24 -nolisten tcp -noreset" \
  python3 "$corvatine_root/scripts/bench_close.py" "$build/corvatine_testcart" "$build/launcher" "$runs" "$busy"
