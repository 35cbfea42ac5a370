#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the benchmarks and the fuzzers need.
# Only what is missing is installed, so a prepared machine pays nothing.
#   setup.sh          the Linux build and tests
#   setup.sh fuzz     and clang 16 for the fuzzers
#   setup.sh overlay  and the overlay benchmark's traffic tools and overlays
#   setup.sh demo     and python3 for the room demo's plans and game broadcast
#   setup.sh windows  and the mingw-w64 cross compiler, Wine, the tools that
#                     build the Windows libraries and the source entries that
#                     apt-get source needs for them
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libssl-dev libgnutls28-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev
  libasio-dev nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 iputils-ping nftables libnftables-dev
)
# The fuzzers need a clang whose C++23 library support covers std::expected.
if [ "${1:-}" = "fuzz" ]; then
  packages+=(clang-16 libclang-rt-16-dev)
fi
# The overlay benchmark's traffic tools and the established overlays it
# measures beside ours.
if [ "${1:-}" = "overlay" ]; then
  packages+=(iperf3 python3 wireguard-go wireguard-tools openvpn tinc)
fi
if [ "${1:-}" = "demo" ]; then
  packages+=(python3)
fi
# The posix thread model, for std::thread; Debian's wine64 is run as "wine".
if [ "${1:-}" = "windows" ]; then
  packages+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64
             dpkg-dev m4 autoconf automake libtool autopoint gettext)
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
# Another apt run on the machine holds the lock for a while: wait for it.
apt_opts=(-o DPkg::Lock::Timeout=900)

# The Windows libraries are built from Debian's source packages of the
# versions installed here: the same suites as the binary entries, as deb-src.
add_source_entries() {
  local list=/etc/apt/sources.list.d/korvitane-deb-src
  if grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    return 1
  fi
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -E 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      "${sudo_cmd[@]}" tee "$list.sources" >/dev/null
  else
    grep -hE '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
      "${sudo_cmd[@]}" tee "$list.list" >/dev/null
  fi
}
if [ "${1:-}" = "windows" ] && add_source_entries; then
  echo "added deb-src entries for the Windows libraries' source packages"
  "${sudo_cmd[@]}" apt-get "${apt_opts[@]}" update -q
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
"${sudo_cmd[@]}" apt-get "${apt_opts[@]}" update -q
"${sudo_cmd[@]}" apt-get "${apt_opts[@]}" install -y -q --no-install-recommends "${missing[@]}"
