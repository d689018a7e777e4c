# Sourced by the scripts: installs the Debian packages the build needs, only those that are
# missing, and configures a build directory only when it needs it, so a second run starts
# building at once.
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
  # One query for all of them: a package that is not installed, or that dpkg does not know, is
  # missing.
  local installed missing=() package
  installed=" $(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${corvatine_packages[@]}" 2>/dev/null |
    awk '$1 == "ii" {printf "%s ", $2}' || true)"
  for package in "${corvatine_packages[@]}"; do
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
corvatine_jobs="$(nproc 2>/dev/null || echo 2)"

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

# The build of a benchmark script: build-bench/ (Release) with the given target built, or, when
# CORVATINE_BENCH_BUILD names a build directory, the program already built there (the tests run
# the benchmarks this way). Sets corvatine_bench_build to the directory.
corvatine_build_bench() {
  if [ -n "${CORVATINE_BENCH_BUILD:-}" ]; then
    corvatine_bench_build="$(realpath "$CORVATINE_BENCH_BUILD")"
    return 0
  fi
  corvatine_bench_build="$corvatine_root/build-bench"
  corvatine_configure "$corvatine_bench_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVATINE_SANITIZE=OFF \
    -DCORVATINE_ROM= > /dev/null
  cmake --build "$corvatine_bench_build" -j "$corvatine_jobs" --target "$1"
}
