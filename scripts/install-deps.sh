#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the benchmarks need.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  libsqlite3-dev
  liblua5.4-dev dpkg-dev
  libzstd-dev
  zlib1g-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libasio-dev
  libsodium-dev
  libtomlplusplus-dev
  libspdlog-dev libfmt-dev
  libcli11-dev
  libgtest-dev libgmock-dev
  libbenchmark-dev
  b3sum
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

export DEBIAN_FRONTEND=noninteractive
updated=0
if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: every package is already installed"
else
  $SUDO apt-get update -y
  updated=1
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The Lua library is built from Debian's source package of the installed version, with our
# patch applied by the build (scripts/lua/), so that the headers in /usr/include/lua5.4 are
# those of the library we link. Fetched into .deps/ (not kept in git) once per version.
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
LUA_DIR="$ROOT/.deps/lua5.4"
version="$(dpkg-query -W -f='${Version}' liblua5.4-dev)"
if [ "$(cat "$LUA_DIR/.version" 2>/dev/null)" != "$version" ]; then
  # An installed version may come from any of the suites the binaries come from, security
  # updates included; a deb-src entry already there (a .sources stanza or a one-line entry)
  # is kept as it is.
  if ! grep -rqsE "^(Types:.*deb-src|deb-src )" /etc/apt/sources.list /etc/apt/sources.list.d/; then
    $SUDO tee /etc/apt/sources.list.d/debian-src.sources >/dev/null <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
    updated=0
  fi
  if [ "$updated" -eq 0 ]; then
    $SUDO apt-get update -y
  fi
  fetch="$(mktemp -d)"
  (cd "$fetch" && apt-get source --download-only "lua5.4=$version" && dpkg-source -x ./*.dsc lua)
  echo "$version" >"$fetch/lua/.version"
  mkdir -p "$ROOT/.deps"
  rm -rf "$LUA_DIR"
  mv "$fetch/lua" "$LUA_DIR"
  rm -rf "$fetch"
  echo "install-deps: Lua $version source in .deps/lua5.4"
fi
