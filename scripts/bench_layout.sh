#!/usr/bin/env bash
# The launcher's layout benchmark: lays out, without a window, the launcher's own document and
# style sheet and the largest and slowest pairs of files the launcher accepts (each at its bounds
# of size, of bound text and copies, and of selector matching), and the hostile pairs it refuses,
# and prints for each the time to load the document, to lay it out the first time and to lay it
# out again after a change of view, with the markup, elements, steps of matching and declarations
# applied that it gave the layout engine and what the launcher said about it.
#
#   scripts/bench_layout.sh [LAYOUTS]
#
# Each pair is laid out again LAYOUTS times (10 unless given), and the median is printed.
#
# It builds in build-bench/ (Release) like scripts/bench.sh; CORVATINE_BENCH_BUILD=DIR runs the
# program already built in the build directory DIR instead (the tests run it this way).
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
corvatine_install_missing "${corvatine_program_packages[@]}"

layouts="${1:-10}"
if ! [[ "$layouts" =~ ^[1-9][0-9]{0,3}$ ]]; then
  echo "bench_layout.sh: the number of layouts must be a positive whole number, not '$layouts'" >&2
  exit 2
fi

corvatine_build_bench corvatine_layout_bench
build="$corvatine_bench_build"

# The generated pairs are written in a directory of their own.
run_dir="$build/bench-layout-run"
rm -rf "$run_dir"
mkdir -p "$run_dir"
echo "Laying out the launcher's files and the pairs at its bounds"
status=0
"$build/bench/corvatine_layout_bench" "$build/launcher" "$run_dir" "$layouts" > "$run_dir/stdout.txt" 2> "$run_dir/stderr.txt" || status=$?
grep '^\[Bench\]' "$run_dir/stdout.txt" || true
if [ "$status" -ne 0 ]; then
  echo "bench_layout.sh: the layout benchmark failed with status $status; see $run_dir/stderr.txt" >&2
  exit 1
fi
