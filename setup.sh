#!/usr/bin/env bash
# Installs every Debian package the project needs, builds it, and runs the daemon.
#   ./setup.sh            install, build (build/), then run ravelnet-private in the foreground
#   ./setup.sh --deps     install the packages only
#   ./setup.sh --build    install and build, run nothing
# The daemon keeps its node key in a state folder, never in the checkout: /var/lib/ravelnet/ for
# root, else ${XDG_DATA_HOME:-~/.local/share}/ravelnet/.
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(
    g++ cmake ninja-build pkg-config clang libclang-rt-14-dev git
    libboost1.81-dev nlohmann-json3-dev libtomlplusplus-dev libcli11-dev libspdlog-dev libfmt-dev
    libexpected-dev prometheus-cpp-dev libssl-dev libgnutls28-dev libngtcp2-dev
    libngtcp2-crypto-gnutls-dev libmnl-dev libcurl4-openssl-dev libgtest-dev libgmock-dev
    libbenchmark-dev libwebkit2gtk-4.1-dev libgtk-3-dev libsoup-3.0-dev libbrotli-dev
    iproute2 iputils-ping iperf3 nftables b3sum openssl prometheus xvfb xauth clang-format python3
    curl wrk python3-websockets python3-jsonschema python3-cryptography jq
)

install_packages() {
    local missing=()
    for p in "${PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends \
        "${missing[@]}"
}

build() {
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DRAVELNET_TESTS=OFF
    cmake --build build -j "$(nproc)"
}

install_packages
case "${1:-}" in
--deps) exit 0 ;;
--build) build; exit 0 ;;
esac
# The folder for the node's secret key: one `git add .` must not publish it.
state_dir() {
    if [ "$(id -u)" -eq 0 ]; then
        echo /var/lib/ravelnet
    else
        echo "${XDG_DATA_HOME:-$HOME/.local/share}/ravelnet"
    fi
}

build
if [ -x build/src/ravelnet-private ]; then
    key=()
    # A key file given among the options is the operator's choice.
    case " $* " in
    *" -k "* | *" --key-file "* | *" --key-file="* | *" -k"?*) ;;
    *)
        state=$(state_dir)
        mkdir -p -m 0700 "$state"
        key=(--key-file "$state/priv_key.bin")
        ;;
    esac
    exec build/src/ravelnet-private "${key[@]}" "$@"
fi
echo "the daemon is not built yet; running the test suite instead"
exec scripts/test.sh
