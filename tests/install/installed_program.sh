#!/usr/bin/env bash
# Installs the build into a temporary prefix and runs the installed program on
# the test desktop: its windows come up, the recogniser library loads from the
# installed copy and the start-with-system entry points at it. Then packs the
# Debian package and the archive and checks what they hold.
#
#   installed_program.sh <build folder> <tiny model folder>
#
# Needs scripts/with-desktop.sh for the program's part (skipped without it).
set -euo pipefail
build=$1
model=$2
app_id=app.quill-talk.vizuz
tmp=$(mktemp -d /tmp/quill-install.XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

# The installed tree.
for f in bin/quill-talk lib/quill-talk/libsherpa-onnx-c-api.so lib/quill-talk/libonnxruntime.so \
         lib/quill-talk/libquill-talk-webview.so share/applications/$app_id.desktop; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done
for s in 16 24 32 48 64 128 256; do
  icon=$prefix/share/icons/hicolor/${s}x${s}/apps/$app_id.png
  [ -f "$icon" ] || fail "no ${s}px icon"
  file "$icon" | grep -q "PNG image data, $s x $s" || fail "icon of the wrong size: $(file "$icon")"
done
rpath=$(readelf -d "$prefix/bin/quill-talk" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[ "$rpath" = '$ORIGIN/../lib/quill-talk' ] || fail "RUNPATH is '$rpath'"
grep -qx 'Exec=quill-talk' "$prefix/share/applications/$app_id.desktop" || fail "launcher: $(cat "$prefix/share/applications/$app_id.desktop")"
grep -qx "Icon=$app_id" "$prefix/share/applications/$app_id.desktop" || fail "launcher without the icon"

if [ -n "${QUILL_TEST_DESKTOP:-}" ]; then
  # The installed program, first start on this machine, local recogniser with
  # the tiny model; the service address leads nowhere.
  home=$tmp/home
  data=$home/.local/share/quill-talk
  mkdir -p "$data" "$tmp/run"
  chmod 700 "$tmp/run"
  printf 'asr_engine = "sherpa"\nsherpa_model_dir = "%s"\n' "$model" >"$data/config.toml"
  env -i HOME="$home" XDG_RUNTIME_DIR="$tmp/run" PATH=/usr/bin:/bin QUILL_TALK_LOG=quill_talk=debug \
    QUILL_TALK_SERVICE_URL=https://127.0.0.1:9 DISPLAY="$DISPLAY" DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" \
    ${PULSE_SERVER:+PULSE_SERVER="$PULSE_SERVER"} \
    ${WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS:+WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1} \
    ${WEBKIT_DISABLE_COMPOSITING_MODE:+WEBKIT_DISABLE_COMPOSITING_MODE=1} \
    ${LIBGL_ALWAYS_SOFTWARE:+LIBGL_ALWAYS_SOFTWARE=1} \
    "$prefix/bin/quill-talk" >"$tmp/out.txt" 2>&1 &
  pid=$!
  # The program's own windows (other tests' programs may share the display).
  windows_up() {
    local id
    for id in $(xwininfo -root -tree 2>/dev/null | awk '/"quill-talk overlay"/ {print $1}'); do
      xprop -id "$id" _NET_WM_PID 2>/dev/null | grep -qx "_NET_WM_PID(CARDINAL) = $pid" && return 0
    done
    return 1
  }
  # A loaded machine may take long to start the web views; the test passes as
  # soon as everything is there.
  for _ in $(seq 1 1200); do
    if grep -q 'engine started; sherpa model = ' "$data/debug.log" 2>/dev/null && windows_up \
       && [ -f "$home/.config/autostart/$app_id.desktop" ]; then
      break
    fi
    kill -0 "$pid" 2>/dev/null || { cat "$tmp/out.txt" "$data/debug.log" >&2; fail "the installed program ended"; }
    sleep 0.1
  done
  log=$(cat "$data/debug.log" 2>/dev/null || true)
  grep -q 'INFO quill_talk: boot app=v' <<<"$log" || fail "no boot line: $log"
  grep -q "engine started; sherpa model = $model" <<<"$log" || { cat "$tmp/out.txt" >&2; fail "engine not started: $log"; }
  windows_up || fail "the overlay window did not come up"
  # The recogniser's library is the installed copy's.
  grep -q "$prefix/lib/quill-talk/libsherpa-onnx-c-api.so" "/proc/$pid/maps" \
    || fail "the recogniser library was not loaded from $prefix/lib/quill-talk"
  # So are the web views, and the program itself is not linked with WebKit.
  grep -q "$prefix/lib/quill-talk/libquill-talk-webview.so" "/proc/$pid/maps" \
    || fail "the web views were not loaded from $prefix/lib/quill-talk"
  readelf -d "$prefix/bin/quill-talk" | grep -q 'NEEDED.*webkit' && fail "the program is linked with WebKit"
  grep -qx "Exec=$prefix/bin/quill-talk --autostart" "$home/.config/autostart/$app_id.desktop" \
    || fail "start-with-system entry: $(cat "$home/.config/autostart/$app_id.desktop" 2>&1)"
  kill -9 "$pid"; wait "$pid" 2>/dev/null || true; pid=
fi

# The packages. This tree's program is the per-user kind; the Debian package
# is made here only to look at its layout.
QUILL_PACKAGE_LAYOUT_ONLY=1 cpack -G "DEB;TGZ" -B "$tmp/pkg" --config "$build/CPackConfig.cmake" >"$tmp/cpack.txt" 2>&1 \
  || { cat "$tmp/cpack.txt" >&2; fail "cpack"; }
deb=$(ls "$tmp"/pkg/quill-talk_*_amd64.deb)
list=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/quill-talk ./usr/lib/quill-talk/libsherpa-onnx-c-api.so ./usr/lib/quill-talk/libonnxruntime.so \
         ./usr/lib/quill-talk/libquill-talk-webview.so \
         ./usr/share/applications/$app_id.desktop ./usr/share/icons/hicolor/16x16/apps/$app_id.png \
         ./usr/share/icons/hicolor/256x256/apps/$app_id.png; do
  grep -qx "$f" <<<"$list" || fail "the package lacks $f: $list"
done
grep -v '^\./usr/' <<<"$list" | grep -qvx '\./' && fail "the package holds files outside /usr: $list"
[ "$(dpkg-deb -f "$deb" Package)" = quill-talk ] || fail "package name"
dpkg-deb -f "$deb" Depends | grep -q libwebkit2gtk-4.1 || fail "Depends: $(dpkg-deb -f "$deb" Depends)"
tgz=$(ls "$tmp"/pkg/quill-talk-*-linux-x86_64.tar.gz)
tar -tzf "$tgz" | sed 's|^\./||' | grep -qx 'bin/quill-talk' || fail "the archive lacks bin/quill-talk at its top: $(tar -tzf "$tgz")"
echo "installed program and packages: ok"
