#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # toolchain and build
  build-essential cmake ninja-build ccache pkg-config git mold
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # the allocator every executable links; Highway's sort, a benchmark's reference
  libmimalloc-dev libhwy-dev
  # compression, hashing, formats
  libzstd-dev liblz4-dev libbrotli-dev libxxhash-dev zstd python3-lz4
  libflatbuffers-dev flatbuffers-compiler protobuf-compiler libprotobuf-dev
  libroaring-dev libre2-dev libfmt-dev libtbb-dev nlohmann-json3-dev
  # Unicode text analysis (lower-casing, the Latin-ASCII folding of the n-gram index)
  libicu-dev
  # the icon digest's reference in the tests
  b3sum
  # network, documents, images
  libcurl4-openssl-dev libssl-dev libpoppler-cpp-dev libpng-dev libcpp-httplib-dev libpugixml-dev
  # the RS256 signer's reference in the tests
  openssl
  # desktop
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev xdg-user-dirs adwaita-icon-theme
  fonts-noto-color-emoji fonts-noto-cjk
  # the Snowball stemmers of the full-text index, its test peers and its bench's FTS5
  libstemmer-dev python3-snowballstemmer python3-levenshtein libsqlite3-dev
  # the scalar index peer of the interop tests and benchmarks
  sqlite3
  # vector index peers of the interop tests and benchmarks (FAISS on OpenBLAS, hnswlib)
  libfaiss-dev libhnswlib-dev libopenblas0-openmp
  # browser and window tests, the web interface's build
  xvfb xauth chromium chromium-driver
  # the file area's end-to-end test drives the real window with them; the start-up test
  # adds a session bus and a tray host, and sends a close request through Xlib
  xdotool x11-utils dbus-daemon trayer libx11-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# Node.js with its npm: the machine's own when it has one (it may come from another
# repository than Debian's, whose npm package would conflict with it).
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
