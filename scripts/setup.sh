#!/usr/bin/env bash
# Installs what the build needs (Debian packages, npm tools for the tests) when it is missing,
# then configures and builds into build/. Quiet and quick when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates
  libboost1.81-dev libssl-dev zlib1g-dev libbrotli-dev libnghttp2-dev libre2-dev libpcre2-dev
  libicu-dev nlohmann-json3-dev libx264-dev libgtest-dev libgmock-dev libbenchmark-dev
  nodejs curl openssl nghttp2-client nghttp2-server ripgrep procps brotli adb ffmpeg python3
  mitmproxy apache2-utils wrk
  clang-16 libclang-rt-16-dev llvm-16 lld
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if [ ! -f /usr/include/node/node_api.h ]; then
  echo "setup: node_api.h is missing; install a nodejs package that ships its headers" >&2
  exit 1
fi

# Real language servers for the language-server tests, as the lock file pins them.
lsp_bin=tests/lsp-servers/node_modules/.bin
if [ ! -x "$lsp_bin/typescript-language-server" ] || [ ! -x "$lsp_bin/pyright-langserver" ] || [ ! -x "$lsp_bin/tsserver" ]; then
  echo "setup: installing the test language servers"
  (cd tests/lsp-servers && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi

# npm peers the tests talk to.
if [ ! -d tests/ws-peers/node_modules/ws ]; then
  (cd tests/ws-peers && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi

# --packages-only: the sanitizer and fuzz trees need the packages but not the plain tree.
if [ "${1:-}" = --packages-only ]; then exit 0; fi

export CCACHE_DIR="${CCACHE_DIR:-$PWD/.ccache}"
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache >/dev/null
fi
cmake --build build -- -k 0 ${TOVRAN_BUILD_JOBS:+-j "$TOVRAN_BUILD_JOBS"}
