#!/usr/bin/env bash
# Runs a command on a session bus of its own whose Secret Service (a
# gnome-keyring of its own, in a throw-away data folder) cannot store without
# asking the user:
#
#   own_keyring.sh none   <command> [args...]   no default keyring at all
#   own_keyring.sh locked <command> [args...]   the default keyring is locked
#
# Nothing of the caller's bus or keyring is touched; the bus, the keyring and
# the folder go when the command ends. The command's exit status is returned.
set -euo pipefail

mode=$1
shift
if [ -z "${QUILL_OWN_KEYRING_BUS:-}" ]; then
  QUILL_OWN_KEYRING_BUS=1 exec dbus-run-session -- bash "$0" "$mode" "$@"
fi

work=$(mktemp -d /tmp/quill-keyring.XXXXXX)
chmod 700 "$work"
mkdir -m 700 "$work/data" "$work/run"
keyring=
cleanup() {
  if [ -n "$keyring" ]; then kill "$keyring" 2>/dev/null || true; wait "$keyring" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Starts the keyring daemon on this bus and waits until it owns the service's name.
start_keyring() {
  XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run" \
    gnome-keyring-daemon --foreground --components=secrets "$@" >>"$work/keyring.log" 2>&1 <&0 &
  keyring=$!
  for _ in $(seq 1 200); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' && return 0
    sleep 0.05
  done
  echo "own_keyring: gnome-keyring did not start" >&2
  cat "$work/keyring.log" >&2
  exit 1
}
stop_keyring() {
  kill "$keyring"
  wait "$keyring" 2>/dev/null || true
  keyring=
}

case "$mode" in
  none) start_keyring </dev/null ;;
  locked)
    # Made and unlocked once with a password, then served again locked.
    printf 'quill-test' >"$work/password"
    start_keyring --unlock <"$work/password"
    for _ in $(seq 1 200); do [ -s "$work/data/keyrings/login.keyring" ] && break; sleep 0.05; done
    stop_keyring
    start_keyring </dev/null
    ;;
  *) echo "own_keyring: mode none or locked" >&2; exit 2 ;;
esac

"$@"
