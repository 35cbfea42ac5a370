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
  libssl-dev libgnutls28-dev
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

# QUIC comes from Debian 12's backports: the 1.x line of ngtcp2 (Debian 12
# itself has 0.12). Whether an entry of TYPE (deb or deb-src) names the
# suite, in either format of apt's source lists.
backports=bookworm-backports
has_suite_entry() {
  local type=$1 file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    case $file in
      *.sources) awk -v type="$type" -v suite="$backports" '
          function entry() { if (t && s && on) found = 1; t = s = 0; on = 1 }
          BEGIN { on = 1 }
          /^[ \t]*$/ { entry(); next }
          tolower($1) == "types:" { for (i = 2; i <= NF; i++) if ($i == type) t = 1 }
          tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i == suite) s = 1 }
          tolower($1) == "enabled:" && tolower($2) == "no" { on = 0 }
          END { entry(); exit found ? 0 : 1 }' "$file" && return 0 ;;
      *) awk -v type="$type" -v suite="$backports" '
          $1 == type { for (i = 2; i <= NF; i++) if ($i == suite) found = 1 }
          END { exit found ? 0 : 1 }' "$file" && return 0 ;;
    esac
  done
  return 1
}
# The archive the machine's own Debian 12 entries use.
debian_mirror() {
  local uri
  uri=$(awk 'tolower($1) == "uris:" { u = $2 } tolower($1) == "suites:" && u != "" {
               for (i = 2; i <= NF; i++) if ($i == "bookworm") { print u; exit } }' \
          /etc/apt/sources.list.d/*.sources 2>/dev/null | head -1)
  if [ -z "$uri" ]; then
    uri=$(awk '$1 == "deb" && $3 == "bookworm" { print $2; exit }' /etc/apt/sources.list 2>/dev/null || true)
  fi
  echo "${uri:-http://deb.debian.org/debian}"
}
add_backports_entries() {
  local types=() list=/etc/apt/sources.list.d/korvitane-backports.sources
  has_suite_entry deb || types+=(deb)
  if [ "${1:-}" = "windows" ] && ! has_suite_entry deb-src; then types+=(deb-src); fi
  [ ${#types[@]} -gt 0 ] || return 1
  # Our own earlier entry is rewritten with the type it lacked added.
  if [ -f "$list" ]; then
    # shellcheck disable=SC2207
    types+=($(sed -n 's/^Types://p' "$list"))
  fi
  printf 'Types: %s\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: %s\n' \
    "$(printf '%s\n' "${types[@]}" | sort -u | paste -sd' ')" "$(debian_mirror)" "$backports" \
    /usr/share/keyrings/debian-archive-keyring.gpg | "${sudo_cmd[@]}" tee "$list" >/dev/null
}
quic_packages=(libngtcp2-dev libngtcp2-crypto-gnutls-dev)
quic_missing=()
for p in "${quic_packages[@]}"; do
  if ! dpkg-query -W -f='${Status} ${Version}\n' "$p" 2>/dev/null | grep -qE '^install ok installed 1\.'; then
    quic_missing+=("$p")
  fi
done
updated=
if add_backports_entries "${1:-}"; then
  echo "added the $backports entries for the QUIC library"
  "${sudo_cmd[@]}" apt-get "${apt_opts[@]}" update -q
  updated=1
fi
if [ ${#quic_missing[@]} -gt 0 ]; then
  echo "installing from $backports: ${quic_missing[*]}"
  [ -n "$updated" ] || "${sudo_cmd[@]}" apt-get "${apt_opts[@]}" update -q
  "${sudo_cmd[@]}" apt-get "${apt_opts[@]}" install -y -q --no-install-recommends -t "$backports" "${quic_missing[@]}"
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
