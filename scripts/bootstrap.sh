#!/usr/bin/env bash
# Installs everything quill-talk needs to build, run and test on Debian 12.
# Idempotent: packages already present are skipped, the pinned npm packages are
# installed into third_party/npm only when missing.
set -euo pipefail
cd "$(dirname "$0")/.."

PKGS=(
  # toolchain and test frameworks (clang and its runtimes: the fuzz targets)
  build-essential cmake ninja-build pkg-config git ca-certificates clang libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # core libraries
  libboost1.81-dev libfmt-dev libexpected-dev nlohmann-json3-dev libtomlplusplus-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev libbrotli-dev brotli libpng-dev libsodium-dev
  minisign libcpp-httplib-dev libsamplerate0-dev libarchive-dev
  # desktop: GTK3 + WebKitGTK, X11 input, accessibility, tray, secrets
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev libsecret-1-dev gnome-keyring
  libx11-dev libxi-dev libxtst-dev libatspi2.0-dev at-spi2-core
  # the URL opener the web-site link starts
  xdg-utils
  # audio
  libpulse-dev pulseaudio pulseaudio-utils sox
  # headless desktop for tests and fonts for the pages
  xvfb xauth x11-utils x11-xserver-utils openbox dbus dbus-x11 fonts-wqy-microhei
  # other clients the typing tests type into (xterm, Tk's wish)
  xterm tk
  # an XEmbed system tray the tray tests dock into
  trayer
  # browser tests of the pages
  chromium
  # the Windows build (scripts/windows-test.sh): mingw-w64 cross compiler, wine to run
  # the tests, zlib for mingw, and what the dependency builds from Debian's sources need
  mingw-w64 g++-mingw-w64-x86-64-posix wine wine64 libz-mingw-w64-dev dpkg-dev
  autoconf automake libtool
)
# Node.js and npm: the machine's own when present, Debian's otherwise.
command -v npm >/dev/null 2>&1 || PKGS+=(nodejs npm)

# The Windows dependency builds (scripts/windows-deps.sh) unpack Debian's own source
# packages, which needs a deb-src line for the release's archive.
SRC_LIST=/etc/apt/sources.list.d/quill-talk-src.sources
need_update=0
if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  printf '%s\n' 'Types: deb-src' 'URIs: http://deb.debian.org/debian' \
    'Suites: bookworm bookworm-updates' 'Components: main' \
    'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' | $SUDO tee "$SRC_LIST" >/dev/null
  need_update=1
fi

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ] || [ "$need_update" -eq 1 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  [ "${#missing[@]}" -eq 0 ] || $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The recogniser library and the page test driver come from the npm registry, pinned.
NPM_DIR=third_party/npm
want_sherpa=2.0.3
want_pw=1.64.1
if [ ! -f "$NPM_DIR/node_modules/sherpa-onnx-linux-x64/package.json" ] \
   || ! grep -q "\"version\": \"$want_sherpa\"" "$NPM_DIR/node_modules/sherpa-onnx-linux-x64/package.json" \
   || [ ! -f "$NPM_DIR/node_modules/playwright-core/package.json" ]; then
  mkdir -p "$NPM_DIR"
  [ -f "$NPM_DIR/package.json" ] || echo '{"name":"quill-talk-deps","private":true}' > "$NPM_DIR/package.json"
  npm install --prefix "$NPM_DIR" --no-audit --no-fund --save-exact \
    "sherpa-onnx-linux-x64@$want_sherpa" "playwright-core@$want_pw" >/dev/null
fi
# The recogniser's Windows libraries: npm will not install a package for another
# platform, so the pinned package is packed and unpacked by hand.
WIN_DIR=third_party/npm-win
if [ ! -f "$WIN_DIR/sherpa-onnx-win-x64/package.json" ] \
   || ! grep -q "\"version\": \"$want_sherpa\"" "$WIN_DIR/sherpa-onnx-win-x64/package.json"; then
  rm -rf "$WIN_DIR/sherpa-onnx-win-x64" && mkdir -p "$WIN_DIR/sherpa-onnx-win-x64"
  tarball=$(cd "$WIN_DIR" && npm pack --silent "sherpa-onnx-win-x64@$want_sherpa" | tail -n 1)
  tar -xzf "$WIN_DIR/$tarball" -C "$WIN_DIR/sherpa-onnx-win-x64" --strip-components=1
  rm -f "$WIN_DIR/$tarball"
fi
echo "bootstrap: dependencies ready"
