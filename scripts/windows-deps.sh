#!/usr/bin/env bash
# Builds the libraries the Windows build needs that Debian ships for Linux only
# (brotli, libpng, libsodium, GoogleTest) with mingw-w64 from Debian's own
# sources, into a prefix inside the given build tree. Header-only libraries
# (Boost, fmt, nlohmann-json, toml++, tl::expected) are Debian's headers,
# exposed through a folder of links so the Windows build never sees the rest
# of /usr/include. A finished dependency is not built again, and the finished
# prefix is kept in the user's cache folder (QUILL_DEPS_CACHE, else
# $XDG_CACHE_HOME/quill-talk/windows-deps), keyed by the source packages'
# versions, the compiler's and this script with its toolchain file, so that
# another tree or a clean clone on the same machine copies it instead.
#   usage: scripts/windows-deps.sh <build-tree>   (prefix: <build-tree>/deps)
set -euo pipefail
cd "$(dirname "$0")/.."
src_root=$(pwd)
tree=$(realpath -m "${1:?usage: windows-deps.sh <build-tree>}")
prefix=$tree/deps
work=$tree/deps-build
triple=x86_64-w64-mingw32
toolchain=$src_root/cmake/toolchains/mingw64.cmake
jobs=${QUILL_JOBS:-3}
mkdir -p "$prefix/lib" "$prefix/include" "$work"

deps=(brotli libpng libsodium googletest)
all_done() {
  local d
  for d in "${deps[@]}"; do [ -f "$prefix/.$d-done" ] || return 1; done
}
cache_root=${QUILL_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quill-talk/windows-deps}
key=$({
  cat "$0" "$toolchain"
  for p in brotli libpng1.6 libsodium; do
    apt-get source --print-uris -qq "$p" 2>/dev/null | grep -o "[^/']*\.dsc" | head -n 1
  done
  dpkg-query -W -f='${Package} ${Version}\n' googletest g++-mingw-w64-x86-64-posix \
    mingw-w64-x86-64-dev libz-mingw-w64-dev 2>/dev/null
} | sha256sum | cut -c1-16)
cache=$cache_root/$key
if ! all_done && [ -f "$cache/.complete" ]; then
  cp -a "$cache/." "$prefix/"
  echo "windows-deps: copied from $cache"
fi

# Debian's header-only libraries.
hdr=$prefix/host-headers
mkdir -p "$hdr"
for d in boost fmt nlohmann toml++ tl; do
  [ -e "$hdr/$d" ] || ln -s "/usr/include/$d" "$hdr/$d"
done

# Fetches and unpacks a Debian source package once; prints its folder.
unpack() {
  local pkg=$1
  local dir
  dir=$(find "$work/$pkg" -mindepth 1 -maxdepth 1 -type d 2>/dev/null | head -n 1)
  if [ -z "$dir" ]; then
    rm -rf "$work/$pkg" && mkdir -p "$work/$pkg"
    (cd "$work/$pkg" && apt-get source -qq "$pkg" >/dev/null 2>&1)
    dir=$(find "$work/$pkg" -mindepth 1 -maxdepth 1 -type d | head -n 1)
  fi
  echo "$dir"
}

cmake_dep() {  # name source-dir cmake-args...
  local name=$1 dir=$2; shift 2
  cmake -S "$dir" -B "$work/$name-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -Wno-dev "$@" >/dev/null
  cmake --build "$work/$name-build" -j "$jobs" >/dev/null
  cmake --install "$work/$name-build" >/dev/null
  touch "$prefix/.$name-done"
}

if [ ! -f "$prefix/.brotli-done" ]; then
  cmake_dep brotli "$(unpack brotli)" -DBROTLI_DISABLE_TESTS=ON -DBUILD_SHARED_LIBS=OFF
fi

if [ ! -f "$prefix/.libpng-done" ]; then
  cmake_dep libpng "$(unpack libpng1.6)" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
    -DPNG_EXECUTABLES=OFF -DZLIB_ROOT=/usr/$triple -DCMAKE_FIND_ROOT_PATH="/usr/$triple;$prefix"
fi

if [ ! -f "$prefix/.libsodium-done" ]; then
  dir=$(unpack libsodium)
  # Debian's source carries configure.ac only.
  [ -x "$dir/configure" ] || (cd "$dir" && autoreconf -fi >/dev/null 2>&1)
  rm -rf "$work/libsodium-build" && mkdir -p "$work/libsodium-build"
  (cd "$work/libsodium-build" && "$dir/configure" --host=$triple --prefix="$prefix" \
     --disable-shared --enable-static --disable-dependency-tracking \
     CC=$triple-gcc-posix CFLAGS="-O2" >/dev/null \
   && make -j "$jobs" >/dev/null && make install >/dev/null)
  touch "$prefix/.libsodium-done"
fi

if [ ! -f "$prefix/.googletest-done" ]; then
  cmake_dep googletest /usr/src/googletest -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF
fi
if all_done && [ ! -f "$cache/.complete" ]; then
  # Copied under a temporary name and renamed, so a cut-short copy is never used.
  mkdir -p "$cache_root"
  tmp=$(mktemp -d "$cache_root/.incoming.XXXXXX")
  cp -a "$prefix/." "$tmp/" && touch "$tmp/.complete" && rm -rf "$cache" && mv "$tmp" "$cache" \
    || { rm -rf "$tmp"; echo "windows-deps: could not keep the prefix in $cache_root" >&2; }
fi
echo "windows-deps: ready in $prefix"
