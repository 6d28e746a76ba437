# Shared by scripts/run and scripts/test: install what is missing, configure and build.
# shellcheck shell=bash

TANDRIL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export DEBIAN_FRONTEND=noninteractive

as_root() {
    if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

# install_missing PKG... : apt-get install only the packages that are not installed yet.
install_missing() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}" >&2
    as_root apt-get update -qq || true
    as_root apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

BUILD_PACKAGES=(g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev libc-ares-dev
                qt6-base-dev libgl-dev libxcb1-dev)
# What the benchmarks under bench/ run beside Tandril: the authoritative server and the peers.
BENCH_PACKAGES=(nsd adns-tools nmap)

# configure_build DIR [CMAKE ARGS...]
configure_build() {
    local dir=$1; shift
    cmake -S "$TANDRIL_ROOT" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 || {
        cat "$dir.configure.log" >&2; return 1; }
    cmake --build "$dir" -- -k 0
}

jobs_for_tests() {
    local n
    n=$(nproc 2>/dev/null || echo 2)
    echo "$n"
}
