#!/usr/bin/env bash
# Our QUIC layer against another QUIC stack: builds the quic-go peer
# (scripts/quic-interop/peer.go) from Debian's packaged sources, offline, and
# runs the interoperability tests with it. Not part of `make test`: Go and
# quic-go are tools of this check only, never a dependency of the project.
#   quic-interop.sh [BUILD_DIR]   the configured test build (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
gopath=/usr/share/gocode
quic_go=$gopath/src/github.com/lucas-clemente/quic-go

if ! command -v go >/dev/null || [ ! -d "$quic_go" ]; then
  echo "the interop peer needs Debian's Go and quic-go; as root:" >&2
  echo "  apt-get install golang-go golang-github-lucas-clemente-quic-go-dev" >&2
  exit 2
fi
if [ ! -f "$build/build.ninja" ]; then
  echo "no configured build in $build: run 'make build' first" >&2
  exit 2
fi

quic_go_version=$(dpkg-query -W -f '${Version}' golang-github-lucas-clemente-quic-go-dev 2>/dev/null || echo unknown)
echo "== $(go version); quic-go $quic_go_version"
peer=$PWD/$build/quic-interop-peer
# GOPATH mode: Debian installs quic-go and everything it imports under
# /usr/share/gocode, so nothing is fetched.
GO111MODULE=off GOPATH=$gopath GOFLAGS= GOCACHE=$PWD/$build/go-cache \
  go build -o "$peer" ./scripts/quic-interop

cmake --build "$build" --target engine_quic_interop_net_test
KORVITANE_QUIC_INTEROP_PEER=$peer ctest --test-dir "$build" -R '^engine_quic_interop_net_test\.' \
  --output-on-failure --timeout 120
