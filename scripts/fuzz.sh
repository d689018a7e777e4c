#!/usr/bin/env bash
# Builds the fuzz targets (clang's libFuzzer with AddressSanitizer and UBSan, in build-fuzz/) and
# runs each one for the given number of seconds (default 60) on its seed corpus in fuzz/corpus/,
# as many at once as there are cores (or as CORVATINE_JOBS says). Then prints, per target, the executions, the coverage and
# the crashes, and exits with status 1 when any target found a crash, a leak, a timeout or a
# sanitizer report. What a target found is kept in build-fuzz/runs/<target>/findings/, the
# inputs it added in build-fuzz/runs/<target>/corpus/ (the next run starts from them too).
#
#   scripts/fuzz.sh [seconds] [target ...]     targets by name, e.g. "script png_tiles" (the
#                                              names of the directories of fuzz/corpus/)
#   CORVATINE_FUZZ_JOBS=N                      run N targets at once (default: CORVATINE_JOBS, else
#                                              the cores)
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
corvatine_install_missing "${corvatine_program_packages[@]}" "${corvatine_fuzz_packages[@]}"

# The arguments are checked before anything is built: a misspelt target would otherwise be found
# out only after the build, as a target that failed.
seconds="${1:-60}"
if ! [[ "$seconds" =~ ^[1-9][0-9]{0,6}$ ]]; then
  echo "fuzz.sh: the number of seconds must be a positive whole number, not '$seconds'" >&2
  exit 2
fi
shift || true
known=()  # every target has a seed corpus of its own, named like it
for corpus in "$corvatine_root"/fuzz/corpus/*/; do known+=("$(basename "$corpus")"); done
for target in "$@"; do
  found=0
  for name in "${known[@]}"; do [ "$name" = "$target" ] && found=1; done
  if [ "$found" = 0 ]; then
    echo "fuzz.sh: there is no fuzz target '$target'; the targets are: ${known[*]}" >&2
    exit 2
  fi
done

build="$corvatine_root/build-fuzz"
# What the last run found is gone before anything else can fail (scripts/test.sh reads it).
rm -f "$build/runs/results"
CC=clang CXX=clang++ corvatine_configure "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVATINE_FUZZ=ON \
  > /dev/null
# The build's own output goes to its log, shown when the build fails.
echo "Building the fuzz targets in $build (its output: $build/build.log)"
build_status=0
cmake --build "$build" --target corvatine_fuzzers -j "$corvatine_jobs" > "$build/build.log" 2>&1 || build_status=$?
if [ "$build_status" -ne 0 ]; then
  tail -n 60 "$build/build.log" >&2
  echo "fuzz.sh: the fuzz targets did not build (status $build_status); the end of $build/build.log is above" >&2
  exit "$build_status"
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for program in "$build"/fuzz/fuzz_*; do targets+=("${program##*/fuzz_}"); done
fi

# Readable stack traces when the symbolizer is there.
for symbolizer in /usr/lib/llvm-14/bin/llvm-symbolizer "$(command -v llvm-symbolizer || true)"; do
  if [ -x "$symbolizer" ]; then export ASAN_SYMBOLIZER_PATH="$symbolizer"; break; fi
done
export UBSAN_OPTIONS="print_stacktrace=1"

# The files the targets write at every input go to memory when the machine has a tmpfs there.
scratch_root="$build/runs"
if [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch_root=/dev/shm; fi

# One target: its own directory for new inputs, findings and the files the target writes. It
# runs in its scratch directory, so that what the program writes beside itself (the developer
# traces under C:/temp/, when such a directory is there) never lands where fuzz.sh was started.
fuzz_one() {
  local target="$1" run="$build/runs/$1"
  rm -rf "$run/findings"
  mkdir -p "$run/corpus" "$run/findings"
  local scratch
  scratch="$(mktemp -d -p "$scratch_root" "corvatine-fuzz-$target.XXXXXX")"
  local status=0
  (cd "$scratch" && TMPDIR="$scratch" exec "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -close_fd_mask=3 -artifact_prefix="$run/findings/" \
    "$run/corpus" "$corvatine_root/fuzz/corpus/$target") > "$run/log" 2>&1 || status=$?
  echo "$status" > "$run/status"
  rm -rf "$scratch"
}
export -f fuzz_one
export build seconds corvatine_root scratch_root

jobs="${CORVATINE_FUZZ_JOBS:-$corvatine_jobs}"
# A target that does not get to run leaves no status, and counts as failed.
mkdir -p "$build/runs"
for target in "${targets[@]}"; do rm -f "$build/runs/$target/status"; done
echo "Fuzzing ${#targets[@]} targets for ${seconds} s each, ${jobs} at once"
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'fuzz_one "$1"' _ {}

# The summary lists every target, also one whose log lacks a figure (a target that ended before
# its first report, or that never started): "?" stands for what is missing, and nothing missing
# stops the listing.
failed=0
results=""
printf '\n%-22s %12s %8s %8s %8s  %s\n' target executions cov ft corpus crashes
for target in "${targets[@]}"; do
  run="$build/runs/$target"
  status="$(cat "$run/status" 2>/dev/null || echo 1)"
  executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/log" 2>/dev/null | tail -1 || true)"
  progress="$(grep -E '^#[0-9]+.* cov: ' "$run/log" 2>/dev/null | tail -1 || true)"
  cov="$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<< "$progress")"
  ft="$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<< "$progress")"
  corpus="$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<< "$progress")"
  crashes="$(find "$run/findings" -type f 2>/dev/null | wc -l || true)"
  printf '%-22s %12s %8s %8s %8s  %s\n' "$target" "${executions:-?}" "${cov:-?}" "${ft:-?}" "${corpus:-?}" "$crashes"
  if [ "$status" != 0 ] || [ "$crashes" != 0 ]; then
    failed=1
    results+="$target failed"$'\n'
  else
    results+="$target clean"$'\n'
  fi
done
# One line per target, "<target> clean" or "<target> failed", for scripts/test.sh's summary.
printf '%s' "$results" > "$build/runs/results"

if [ "$failed" != 0 ]; then
  for target in "${targets[@]}"; do
    run="$build/runs/$target"
    if [ "$(cat "$run/status" 2>/dev/null || echo 1)" != 0 ] || [ -n "$(ls -A "$run/findings" 2>/dev/null)" ]; then
      echo
      echo "== $target: exit status $(cat "$run/status" 2>/dev/null || echo '?'), findings in $run/findings"
      find "$run/findings" -type f 2>/dev/null | sed 's/^/   /' || true
      tail -n 60 "$run/log" 2>/dev/null || echo "   (no log)"
    fi
  done
  echo
  echo "Fuzzing found problems (details above)."
  exit 1
fi
echo
echo "No crash, leak or sanitizer report."
