#!/usr/bin/env bash
# Builds the libraries the Windows build links, as static libraries for
# x86_64-w64-mingw32, from Debian's own source packages of the versions the
# Linux build uses, into one prefix:
#   windows-deps.sh [CACHE]      (default: build-windows/deps)
# A library is rebuilt only when its inputs change: this script, the cross
# compiler, its source version or a library it is built on. Asio's and
# nlohmann-json's headers come from the Debian packages the Linux build uses.
# JOBS (at most 8) is the parallelism of each build.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cache=$(mkdir -p "${1:-$root/build-windows/deps}" && cd "${1:-$root/build-windows/deps}" && pwd)
jobs=${JOBS:-8}
if [ "$jobs" -gt 8 ]; then jobs=8; fi
host=x86_64-w64-mingw32
prefix=$cache/prefix
logs=$cache/logs
mkdir -p "$prefix" "$logs" "$cache/src" "$cache/stamps"

export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib
export CFLAGS="-O2" CXXFLAGS="-O2"
# Only the Windows prefix's .pc files, never the Linux ones.
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH=
compiler=$($CXX --version | head -1)

# The Debian source package beside the Linux package it is the source of.
declare -A binary_of=(
  [openssl]=libssl-dev [gmp]=libgmp-dev [nettle]=nettle-dev
  [libtasn1-6]=libtasn1-6-dev [gnutls28]=libgnutls28-dev [ngtcp2]=libngtcp2-dev
  [fmtlib]=libfmt-dev [googletest]=libgtest-dev
)
declare -A built_on=(
  [nettle]="gmp" [gnutls28]="gmp nettle libtasn1-6" [ngtcp2]="gnutls28"
)
declare -A key_of=()

say() { echo "windows-deps: $*"; }

# The source versions to try, best first: the Linux package's own, then the
# archive's others of the same upstream version, newest first, then the rest
# (a mirror may list a version whose files it does not have yet).
source_versions() {
  local src=$1 linux available
  linux=$(dpkg-query -W -f='${source:Version}' "${binary_of[$src]}")
  available=$(apt-cache showsrc "$src" | sed -n 's/^Version: //p' | sort -u -V -r)
  if [ -z "$available" ]; then
    say "no source package $src: run scripts/setup.sh windows" >&2
    return 1
  fi
  {
    grep -xF "$linux" <<<"$available" || true
    grep -F "${linux%-*}-" <<<"$available" | grep -vxF "$linux" || true
    grep -vF "${linux%-*}-" <<<"$available" || true
  } | awk '!seen[$0]++'
}

# Fetches and unpacks (with Debian's patches) the first version the archive
# can hand out into a fresh folder; prints the folder.
unpack() {
  local src=$1 dir=$cache/src/$1 version linux
  linux=$(dpkg-query -W -f='${source:Version}' "${binary_of[$src]}")
  shift
  for version in "$@"; do
    rm -rf "$dir"
    mkdir -p "$dir"
    if (cd "$dir" && apt-get source -q "$src=$version") >"$logs/$src.fetch.log" 2>&1; then
      if [ "${version%-*}" != "${linux%-*}" ]; then
        say "warning: $src $version, the Linux build has $linux" >&2
      fi
      say "$src $version" >&2
      find "$dir" -mindepth 1 -maxdepth 1 -type d | head -1
      return
    fi
  done
  say "apt-get source $src failed for every version, see $logs/$src.fetch.log" >&2
  return 1
}

build_openssl() {
  ./Configure mingw64 no-shared no-module no-tests --prefix="$prefix" --libdir=lib \
    --cross-compile-prefix= >/dev/null
  make -j "$jobs" build_libs >/dev/null
  make install_dev >/dev/null
}

build_gmp() {
  # Debian's tarball has no doc/ folder.
  sed -i 's| doc/Makefile||; s|"doc/Makefile") .*;;||' configure
  sed -i 's|^SUBDIRS = \(.*\) doc\b|SUBDIRS = \1|' Makefile.in
  ./configure --host=$host --prefix="$prefix" --enable-static --disable-shared >/dev/null
  make -j "$jobs" >/dev/null
  make install >/dev/null
}

build_nettle() {
  ./configure --host=$host --prefix="$prefix" --libdir="$prefix/lib" --enable-static --disable-shared \
    --disable-documentation --disable-openssl --with-include-path="$prefix/include" \
    --with-lib-path="$prefix/lib" >/dev/null
  make -j "$jobs" >/dev/null
  make install >/dev/null
}

build_libtasn1-6() {
  ./configure --host=$host --prefix="$prefix" --enable-static --disable-shared \
    --disable-doc --disable-valgrind-tests >/dev/null
  make -j "$jobs" -C lib >/dev/null
  make -C lib install >/dev/null
}

build_gnutls28() {
  # As Debian's rules do: gettext's own macros win, gtk-doc is not wanted.
  { grep -rl gettext-0.20 m4/ || true; } | xargs -r rm -f
  GTKDOCIZE="echo gtkdocize disabled:" autoreconf -fi >/dev/null
  ./configure --host=$host --prefix="$prefix" --enable-static --disable-shared \
    --without-p11-kit --with-included-unistring --with-included-libtasn1=no \
    --without-idn --without-zlib --without-brotli --without-zstd --without-tpm --without-tpm2 \
    --disable-doc --disable-tests --disable-tools --disable-cxx --disable-guile --disable-nls \
    --disable-libdane --disable-full-test-suite --disable-maintainer-mode \
    CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib" >/dev/null
  make -j "$jobs" >/dev/null
  make install >/dev/null
  # The installed header marks its data symbols dllimport on Windows even for
  # a static library, so that nothing links: a static build exports nothing.
  sed -i 's|^\( *# *define _SYM_EXPORT\) __declspec(dllimport)|\1|' "$prefix/include/gnutls/gnutls.h"
  if grep -q 'dllimport' "$prefix/include/gnutls/gnutls.h"; then
    say "gnutls.h still declares dllimport symbols" >&2
    return 1
  fi
}

cmake_build() {
  cmake -S . -B _build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DKORVITANE_WINDOWS_PREFIX="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build _build -j "$jobs" >/dev/null
  cmake --install _build >/dev/null
}

build_ngtcp2() {
  cmake_build -DENABLE_SHARED_LIB=OFF -DENABLE_STATIC_LIB=ON -DENABLE_GNUTLS=ON \
    -DENABLE_OPENSSL=OFF -DENABLE_BORINGSSL=OFF -DENABLE_PICOTLS=OFF -DENABLE_WOLFSSL=OFF \
    -DBUILD_TESTING=OFF \
    -DGNUTLS_INCLUDE_DIR="$prefix/include" -DGNUTLS_LIBRARY="$prefix/lib/libgnutls.a"
}

build_fmtlib() {
  cmake_build -DFMT_DOC=OFF -DFMT_TEST=OFF -DBUILD_SHARED_LIBS=OFF
}

build_googletest() {
  cmake_build -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF
}

# A library's inputs: its build steps, the compiler, the source versions on
# offer and the libraries it is built on.
build() {
  local src=$1 versions key stamp dir start
  versions=$(source_versions "$src") || return 1
  key="$(declare -f "build_$src") $compiler $versions"
  if declare -f "build_$src" | grep -q cmake_build; then
    key="$key $(declare -f cmake_build) $(cat "$root/cmake/mingw-w64.cmake")"
  fi
  for dep in ${built_on[$src]:-}; do key="$key ${key_of[$dep]}"; done
  key_of[$src]=$(sha256sum <<<"$key" | cut -c1-16)
  stamp=$cache/stamps/$src
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "${key_of[$src]}" ]; then
    return
  fi
  start=$SECONDS
  rm -f "$stamp"
  # shellcheck disable=SC2086
  dir=$(unpack "$src" $versions) || return 1
  # A process of its own, so that the first failing command stops the build
  # (errexit does not hold inside a function whose status is tested).
  if ! bash "$0" "$cache" --step "$src" "$dir" >"$logs/$src.log" 2>&1; then
    say "$src failed, see $logs/$src.log" >&2
    tail -20 "$logs/$src.log" >&2
    return 1
  fi
  rm -rf "$cache/src/$src"
  echo "${key_of[$src]}" >"$stamp"
  say "$src built in $((SECONDS - start)) s"
}

# Copied only when they differ, and with their own times: a warm run must
# leave the Windows build nothing to rebuild or reconfigure.
headers() {
  if diff -rq /usr/include/asio "$prefix/include/asio" >/dev/null 2>&1 &&
     diff -q /usr/include/asio.hpp "$prefix/include/asio.hpp" >/dev/null 2>&1 &&
     diff -rq /usr/include/nlohmann "$prefix/include/nlohmann" >/dev/null 2>&1 &&
     diff -rq /usr/share/cmake/nlohmann_json "$prefix/share/cmake/nlohmann_json" >/dev/null 2>&1; then
    return 0
  fi
  mkdir -p "$prefix/include" "$prefix/share/cmake"
  rm -rf "$prefix/include/asio" "$prefix/include/nlohmann" "$prefix/share/cmake/nlohmann_json"
  cp -a /usr/include/asio /usr/include/asio.hpp /usr/include/nlohmann "$prefix/include/"
  cp -a /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
}

if [ "${2:-}" = "--step" ]; then
  cd "$4"
  "build_$3"
  exit 0
fi

start=$SECONDS
headers
# Two lanes: GnuTLS's chain is long and its configure runs on one core.
(for src in gmp nettle libtasn1-6 gnutls28 ngtcp2; do build "$src" || exit 1; done) &
lane=$!
status=0
for src in openssl fmtlib googletest; do build "$src" || status=1; done
wait "$lane" || status=1
if [ "$status" -ne 0 ]; then exit 1; fi
say "ready in $cache ($((SECONDS - start)) s)"
