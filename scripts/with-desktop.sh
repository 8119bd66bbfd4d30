#!/usr/bin/env bash
# Runs a command inside a private headless desktop: Xvfb with a window
# manager, a D-Bus session bus with an unlocked Secret Service
# (gnome-keyring) and a PulseAudio server with a virtual microphone. Everything started here is stopped when the command ends.
#
#   scripts/with-desktop.sh <command> [args...]
#
# Exported to the command: DISPLAY, DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR,
# PULSE_SERVER, QUILL_TEST_DESKTOP=1.
set -euo pipefail

work=$(mktemp -d /tmp/quill-desktop.XXXXXX)
chmod 700 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

# X server on a display number the server picks itself (-displayfd), so that
# several private desktops can start at the same time without racing for one.
exec 5>"$work/display"
Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp +extension XInputExtension >"$work/xvfb.log" 2>&1 &
pids+=($!)
exec 5>&-
for _ in $(seq 1 200); do [ -s "$work/display" ] && break; sleep 0.05; done
disp=":$(head -n1 "$work/display" 2>/dev/null)"
export DISPLAY="$disp"
for _ in $(seq 1 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done
xdpyinfo >/dev/null 2>&1 || { echo "with-desktop: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }

# Session bus.
dbus-daemon --session --fork --nopidfile --print-address=3 --print-pid=4 3>"$work/bus.addr" 4>"$work/bus.pid"
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus.addr")
pids+=($(head -n1 "$work/bus.pid"))

# Secret Service: gnome-keyring's secrets component on this bus, its login
# keyring made and unlocked with a throw-away password and kept in this
# desktop's folder, so nothing ever prompts.
mkdir -p "$work/keyring-data"
printf 'quill-test' | XDG_DATA_HOME="$work/keyring-data" \
  gnome-keyring-daemon --foreground --unlock --components=secrets >"$work/keyring.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' && break
  sleep 0.05
done

# Window manager (EWMH: _NET_ACTIVE_WINDOW, _NET_WM_PID).
openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=($!)

# Sound server with a null sink whose monitor can be recorded; tests load
# their own virtual microphones with pactl.
export HOME="${HOME:-/root}"
pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit \
  -L module-native-protocol-unix -L "module-null-sink sink_name=mic_sink" -L module-always-sink \
  >"$work/pulse.log" 2>&1 &
pids+=($!)
export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
for _ in $(seq 1 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
pactl info >/dev/null 2>&1 || { echo "with-desktop: PulseAudio did not start" >&2; cat "$work/pulse.log" >&2; exit 1; }

# WebKitGTK under Xvfb as root. Measured with WebKitGTK 2.50 on Debian 12
# (bubblewrap installed): the program's pages load and answer with none of
# these set. They stay for machines where the web process sandbox cannot start
# (no user namespaces, e.g. in some containers: WEBKIT_DISABLE_SANDBOX_...)
# or where there is no usable GL (the other two).
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
export WEBKIT_DISABLE_COMPOSITING_MODE=1
export LIBGL_ALWAYS_SOFTWARE=1
export QUILL_TEST_DESKTOP=1

"$@"
