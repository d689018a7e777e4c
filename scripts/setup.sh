# Sourced by run.sh and test.sh: installs the Debian packages the build needs, only those that
# are missing, so a second run starts building at once.
set -euo pipefail

corvatine_packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev
  libsdl2-dev
  libstb-dev
  liblitehtml-dev libfreetype-dev libfontconfig-dev fonts-lato libgl-dev libgl1-mesa-dri
  cc65
  python3
  xvfb xauth xdotool x11-apps openbox
  clang libclang-rt-14-dev llvm-14
)

corvatine_install_missing() {
  local missing=()
  local package
  for package in "${corvatine_packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

corvatine_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
corvatine_jobs="$(nproc 2>/dev/null || echo 2)"

# The build of a benchmark script: build-bench/ (Release) with the given target built, or, when
# CORVATINE_BENCH_BUILD names a build directory, the program already built there (the tests run
# the benchmarks this way). Sets corvatine_bench_build to the directory.
corvatine_build_bench() {
  if [ -n "${CORVATINE_BENCH_BUILD:-}" ]; then
    corvatine_bench_build="$(realpath "$CORVATINE_BENCH_BUILD")"
    return 0
  fi
  corvatine_bench_build="$corvatine_root/build-bench"
  cmake -S "$corvatine_root" -B "$corvatine_bench_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCORVATINE_SANITIZE=OFF -DCORVATINE_ROM= > /dev/null
  cmake --build "$corvatine_bench_build" -j "$corvatine_jobs" --target "$1"
}
