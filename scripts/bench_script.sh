#!/usr/bin/env bash
# The script start-up benchmark: for each kind of script command, writes a script of one such
# line repeated up to a given size (16 MiB unless given, the largest script the program reads)
# and times a run of the benchmark cartridge with it, headless ("--smoke 1": the script is read
# and its files are checked as for a run in a window, and one frame runs). It also times
# reading the same file (cat to /dev/null) and a script of comments only, which the program
# reads and keeps nothing of: a kind of command whose start takes much longer than those does
# more work per line than reading it.
#
#   scripts/bench_script.sh [MIB]
#
# It builds in build-bench/ (Release) like scripts/bench.sh; CORVATINE_BENCH_BUILD=DIR runs the
# program already built in the build directory DIR instead. The scripts are written in
# build-bench/bench-script-run/.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
corvatine_install_missing "${corvatine_program_packages[@]}"

mib="${1:-16}"
if ! [[ "$mib" =~ ^([1-9]|1[0-6])$ ]]; then
  echo "bench_script.sh: the size must be a whole number of MiB from 1 to 16, not '$mib'" >&2
  exit 2
fi
size=$((mib << 20))

corvatine_build_bench corvatine_bench
build="$corvatine_bench_build"

run_dir="$build/bench-script-run"
rm -rf "$run_dir"
mkdir -p "$run_dir"

# One line of each kind; the quick save's lines as a recording writes them.
kinds=(
  "# a comment"
  "WAIT 2"
  "HOLD A"
  "RELEASE A"
  "TURBO ON"
  "TURBO OFF"
  "SCREENSHOT"
  "SCREENSHOT shot.png"
  "LOG a line of the log"
  "EXIT 0"
  "WAIT_RAM8 10 0"
  "ASSERT_RAM8 10 0"
  "WRITE_RAM8 10 0"
  "WRITE_SRAM8 10 0"
  "DUMP_RAM 10 10"
  "SAVE_STATE C:/temp/quicksave.sav"
  "LOAD_STATE C:/temp/quicksave.sav"
  "TRIGGER 10 20"
  "TRIGGER_OFF"
)

seconds_since() {
  local now="${EPOCHREALTIME//[!0-9]/}"
  local us=$((now - $1))
  printf '%d.%03d' $((us / 1000000)) $(((us / 1000) % 1000))
}

echo "Starting the benchmark cartridge headless with scripts of $mib MiB, one kind of line each"
for line in "${kinds[@]}"; do
  script="$run_dir/script.txt"
  count=$((size / (${#line} + 1)))
  head -n "$count" < <(yes "$line") > "$script"
  start="${EPOCHREALTIME//[!0-9]/}"
  cat "$script" > /dev/null
  read_time="$(seconds_since "$start")"
  status=0
  start="${EPOCHREALTIME//[!0-9]/}"
  (
    cd "$run_dir"
    exec "$build/bench/corvatine_bench" "$build/bench/bench.nes" --script "$script" --smoke 1 \
      > "$run_dir/stdout.txt" 2> "$run_dir/stderr.txt"
  ) || status=$?
  start_time="$(seconds_since "$start")"
  if [ "$status" -ne 0 ]; then
    echo "bench_script.sh: the run with $count lines '$line' ended with status $status; see $run_dir/stderr.txt" >&2
    exit 1
  fi
  loaded="$(grep -o '^\[Script\] Loaded [0-9]* commands' "$run_dir/stdout.txt" || echo "nothing loaded")"
  printf '[Bench] %-34s %8d lines: started in %7s s (reading the file: %s s; %s)\n' \
    "'$line'" "$count" "$start_time" "$read_time" "${loaded#\[Script\] }"
done
