# Sourced by the scripts: installs the Debian packages a script needs, only those that are
# missing (with sudo when not run as root), and configures a build directory only when it needs
# it, so a second run starts building at once.
set -euo pipefail

# What building and running the program needs (scripts/run.sh): the compiler and build tools,
# the libraries of the runtime and the launcher, the launcher's font, and cc65 for the test
# cartridge.
corvatine_program_packages=(
  build-essential cmake ninja-build pkg-config
  libsdl2-dev
  libstb-dev
  liblitehtml-dev libfreetype-dev libfontconfig-dev fonts-lato libgl-dev libgl1-mesa-dri
  cc65
)
# What the tests add (scripts/test.sh): GoogleTest, Python for the tests' independent readers, a
# virtual display with a window manager and the tools that drive and read windows.
corvatine_test_packages=(
  libgtest-dev libgmock-dev
  python3
  xvfb xauth xdotool x11-apps openbox
)
# What the fuzz targets add (scripts/fuzz.sh, which scripts/test.sh runs too): clang, its
# libFuzzer and sanitizer runtimes, and the symbolizer.
corvatine_fuzz_packages=(clang libclang-rt-14-dev llvm-14)

# The number of jobs a script runs at once, for its builds, its tests and its fuzz targets:
# CORVATINE_JOBS when it is set and not empty, else every core.
if [ -n "${CORVATINE_JOBS:-}" ]; then
  if ! [[ "$CORVATINE_JOBS" =~ ^[1-9][0-9]{0,3}$ ]]; then
    echo "$(basename "$0"): CORVATINE_JOBS must be the number of jobs to run at once, from 1 to 9999, not '$CORVATINE_JOBS'" >&2
    exit 2
  fi
  corvatine_jobs="$CORVATINE_JOBS"
else
  corvatine_jobs="$(nproc 2>/dev/null || echo 2)"
fi

# Installs the packages given that are missing.
corvatine_install_missing() {
  # One query for all of them: a package that is not installed, or that dpkg does not know, is
  # missing.
  local installed missing=() package
  installed=" $(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "$@" 2>/dev/null |
    awk '$1 == "ii" {printf "%s ", $2}' || true)"
  for package in "$@"; do
    if [[ "$installed" != *" $package "* ]]; then missing+=("$package"); fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

corvatine_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Configures the build directory (the first argument) with cmake's other arguments, only when it
# has not been configured yet or was configured with other arguments (or another CC or CXX): a
# configured tree configures itself again when a CMakeLists.txt changes, so a run with nothing to
# rebuild does not wait for cmake. The arguments of the last configure that ended well are kept
# in the build directory.
corvatine_configure() {
  local build="$1"
  shift
  local stamp="$build/corvatine-configured" settings
  settings="$(printf '%s\n' "CC=${CC:-}" "CXX=${CXX:-}" -S "$corvatine_root" "$@")"
  if [ -f "$build/build.ninja" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$settings" ]; then return 0; fi
  rm -f "$stamp"
  cmake -S "$corvatine_root" -B "$build" "$@"
  printf '%s\n' "$settings" > "$stamp"
}

# The build of a benchmark script: build-bench/ (Release, without the tests) with the given
# target built, or, when CORVATINE_BENCH_BUILD names a build directory, the program already built
# there (the tests run the benchmarks this way). Sets corvatine_bench_build to the directory.
corvatine_build_bench() {
  if [ -n "${CORVATINE_BENCH_BUILD:-}" ]; then
    corvatine_bench_build="$(realpath "$CORVATINE_BENCH_BUILD")"
    return 0
  fi
  corvatine_bench_build="$corvatine_root/build-bench"
  corvatine_configure "$corvatine_bench_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVATINE_SANITIZE=OFF \
    -DCORVATINE_TESTS=OFF -DCORVATINE_ROM= > /dev/null
  cmake --build "$corvatine_bench_build" -j "$corvatine_jobs" --target "$1"
}
