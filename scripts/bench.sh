#!/usr/bin/env bash
# The benchmark: builds the program on the benchmark cartridge (bench/) in Release, in its own
# build directory build-bench/, runs it in smoke mode for a fixed number of frames (20,000
# unless given) and prints frames/s, microseconds per frame and the share of the translated
# code, the renderer and the rest of the host frame, measured by timers around each, then the
# start-up time to the first rendered frame and a digest of the frame hashes (equal digests:
# equal pictures).
#
# With CORVATINE_ROM=path/to/rom.nes it also times the translation of the game and its
# compile; a game that does not translate yet is reported as such and the benchmark goes on.
#
#   scripts/bench.sh [FRAMES]
#
# CORVATINE_BENCH_BUILD=DIR runs the program already built in the build directory DIR instead
# of building one (the tests run the benchmark this way, with few frames); the game is then
# not timed.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
corvatine_install_missing "${corvatine_program_packages[@]}"

frames="${1:-20000}"
if ! [[ "$frames" =~ ^[1-9][0-9]{0,8}$ ]]; then
  echo "bench.sh: the number of frames must be a positive whole number, not '$frames'" >&2
  exit 2
fi

build="$corvatine_root/build-bench"
rom=""
if [ -n "${CORVATINE_BENCH_BUILD:-}" ]; then
  build="$(realpath "$CORVATINE_BENCH_BUILD")"
elif [ -n "${CORVATINE_ROM:-}" ]; then
  if [ ! -f "$CORVATINE_ROM" ]; then
    echo "bench.sh: no such ROM file: $CORVATINE_ROM" >&2
    exit 1
  fi
  rom="$(realpath "$CORVATINE_ROM")"
fi

if [ -z "${CORVATINE_BENCH_BUILD:-}" ]; then
  corvatine_configure "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVATINE_SANITIZE=OFF \
    -DCORVATINE_TESTS=OFF -DCORVATINE_ROM="$rom" > /dev/null
  cmake --build "$build" -j "$corvatine_jobs" --target corvatine_bench
fi

# The run happens in a directory of its own: the program writes its key bindings file there.
run_dir="$build/bench-run"
mkdir -p "$run_dir"
report="$run_dir/smoke.json"
echo "Running $frames frames of the benchmark cartridge in smoke mode"
status=0
(
  cd "$run_dir"
  start_us="${EPOCHREALTIME//[!0-9]/}"  # the shell's clock: no process started to read it
  CORVATINE_BENCH_START="${start_us}000" exec "$build/bench/corvatine_bench" \
    "$build/bench/bench.nes" --smoke "$frames" --smoke-output "$report" \
    > "$run_dir/stdout.txt" 2> "$run_dir/stderr.txt"
) || status=$?
grep '^\[Bench\]' "$run_dir/stderr.txt" || true
if [ "$status" -ne 0 ]; then
  echo "bench.sh: the benchmark program failed with status $status; see $run_dir/stderr.txt" >&2
  exit 1
fi
hashes="$(grep -c '": "' "$report" || true)"
digest="$(sed -n '/"frame_hashes"/,$p' "$report" | md5sum | cut -c1-16)"
echo "[Bench] frame hashes: $hashes taken (every 100th frame), digest $digest"

if [ -n "$rom" ]; then
  echo "Timing the game's translation and compile"
  cmake --build "$build" -j "$corvatine_jobs" --target corvatine_translator > /dev/null
  translation="$build/bench-game-translation"
  rm -rf "$translation"
  mkdir -p "$translation"
  start=$(date +%s%N)
  if "$build/tools/translator/corvatine_translator" --rom "$rom" --manifest "$corvatine_root/game" \
       --out "$translation" --files 16 > "$translation/log.txt" 2>&1; then
    end=$(date +%s%N)
    echo "[Bench] translate: $(( (end - start) / 1000000 )) ms"
    # The build's own translation and objects are removed, so the build translates and
    # compiles everything again.
    rm -rf "$build/game_code" "$build/CMakeFiles/game_code.dir"
    start=$(date +%s%N)
    cmake --build "$build" -j "$corvatine_jobs" --target corvatine > "$translation/build.txt" 2>&1 || {
      echo "[Bench] the game's build failed; see $translation/build.txt"
      exit 1
    }
    end=$(date +%s%N)
    echo "[Bench] translate and compile ($corvatine_jobs jobs): $(( (end - start) / 1000000 )) ms"
  else
    echo "[Bench] the game does not translate yet: $(tail -n 1 "$translation/log.txt")"
  fi
fi
