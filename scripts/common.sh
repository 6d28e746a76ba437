# Shared by scripts/run and scripts/test: install what is missing, configure and build.
# shellcheck shell=bash

TANDRIL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export DEBIAN_FRONTEND=noninteractive

# install_missing PKG... : apt-get install only the packages that are not installed yet. As
# root it installs them; otherwise through sudo when there is one; without either it prints
# the command to run as root and exits 1. apt's own output goes to a log shown on failure.
install_missing() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local runner=()
    if [ "$(id -u)" != 0 ]; then
        if ! command -v sudo >/dev/null 2>&1; then
            {
                echo "tandril: these Debian packages are missing: ${missing[*]}"
                echo "Install them as root, then run this script again:"
                echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
            } >&2
            exit 1
        fi
        runner=(sudo)
    fi
    local log
    log=$(mktemp "${TMPDIR:-/tmp}/tandril-apt.XXXXXX")
    echo "Installing ${#missing[@]} Debian package(s): ${missing[*]}" >&2
    if ! { "${runner[@]}" apt-get update -q && "${runner[@]}" apt-get install -y -q \
               --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
        tail -n 30 "$log" >&2
        echo "tandril: apt-get failed (whole log: $log)" >&2
        exit 1
    fi
    rm -f "$log"
}

BUILD_PACKAGES=(g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev libc-ares-dev
                qt6-base-dev libgl-dev libxcb1-dev python3)
# clang with libFuzzer and its sanitizer run-times, for scripts/fuzz.
FUZZ_PACKAGES=(clang libclang-rt-14-dev)
# The checks of .clang-tidy, for scripts/tidy.
LINT_PACKAGES=(clang-tidy)
# What the benchmarks under bench/ run beside Tandril: the authoritative server and the peers;
# bench/window counts repaints with the X server's DAMAGE extension.
BENCH_PACKAGES=(nsd adns-tools nmap libxcb-damage0-dev)
# The one-node cluster that tests/slurm/array_sweep.sh starts for deploy/'s job array.
SLURM_PACKAGES=(slurm-wlm munge)

# configure_build DIR [CMAKE ARGS...]: configures (log in DIR.configure.log) and builds
# everything, or only $BUILD_TARGET when set, with the build's output on stdout.
configure_build() {
    local dir=$1; shift
    cmake -S "$TANDRIL_ROOT" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 || {
        cat "$dir.configure.log" >&2; return 1; }
    cmake --build "$dir" ${BUILD_TARGET:+--target "$BUILD_TARGET"} -- -k 0
}

jobs_for_tests() {
    local n
    n=$(nproc 2>/dev/null || echo 2)
    echo "$n"
}
