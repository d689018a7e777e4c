#!/usr/bin/env bash
# The recording benchmark: plays the benchmark cartridge (bench/) in a window under Xvfb, paced
# as a player sees it, for a fixed number of frames (1,800 unless given, half a minute) first
# without and then with "--record", and prints for each run the frame times (from the start of
# one frame to the start of the next) and the host frame's work without its pacing wait: median,
# 99th and 99.9th percentiles, maximum and the frames over 20 ms; the host frame's work also for
# the frames in which the recording asks for its file's sync (every 60th) and for the others. A
# recording that made the game wait for the disk shows there, in the run with "--record".
#
#   scripts/bench_record.sh [FRAMES]
#
# It builds in build-bench/ (Release) like scripts/bench.sh; CORVATINE_BENCH_BUILD=DIR runs the
# program already built in the build directory DIR instead. The recording is written in
# build-bench/bench-record-run/, on the disk of the build directory.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
corvatine_install_missing "${corvatine_program_packages[@]}" xvfb xauth

frames="${1:-1800}"
if ! [[ "$frames" =~ ^[1-9][0-9]{0,8}$ ]]; then
  echo "bench_record.sh: the number of frames must be a positive whole number, not '$frames'" >&2
  exit 2
fi

corvatine_build_bench corvatine_bench
build="$corvatine_bench_build"

# Each run happens in a directory of its own: the program writes its key bindings file, its
# battery save and the recording there.
run_dir="$build/bench-record-run"
rm -rf "$run_dir"
mkdir -p "$run_dir"
printf 'WAIT %s\nEXIT 0\n' "$frames" > "$run_dir/script.txt"

run() {
  local name="$1"
  shift
  echo "Running $frames frames of the benchmark cartridge in a window, $name"
  local status=0
  (
    cd "$run_dir"
    CORVATINE_NO_LAUNCHER=1 SDL_AUDIODRIVER=dummy exec xvfb-run -a -s "-screen 0 1024x768x24" \
      "$build/bench/corvatine_bench" "$build/bench/bench.nes" --script script.txt "$@" \
      > "$run_dir/stdout-$name.txt" 2> "$run_dir/stderr-$name.txt"
  ) || status=$?
  if [ "$status" -ne 0 ]; then
    echo "bench_record.sh: the benchmark program failed with status $status; see $run_dir/stderr-$name.txt" >&2
    exit 1
  fi
  grep -E '^\[Bench\] (frame time|host frame without its wait)' "$run_dir/stderr-$name.txt" | sed "s/^\[Bench\]/[Bench] $name:/"
}

run "without --record"
run "with --record" --record recording.txt
lines="$(wc -l < "$run_dir/recording.txt")"
echo "[Bench] the recording holds $lines lines"
