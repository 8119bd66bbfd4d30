#!/usr/bin/env bash
# The Windows program's start-up under wine, against the Linux program's for
# the same user: a fresh start writes the boot line and the settings file in
# LocalAppData (the same bytes as on Linux, its own folder's path in Windows
# form) and ends with the shell error; a settings file that does not parse
# ends both programs with the same error text.
#   usage: program_test.sh <quill-talk.exe> <the Linux quill-talk>
# WINEPREFIX must name a throwaway prefix: its user's quill-talk folder is
# removed. Exits 77 (skipped) when the Linux program has not been built.
set -uo pipefail
exe=$(realpath "$1")
linux=$(realpath -m "$2")
[ -n "${WINEPREFIX:-}" ] || { echo "program_test: WINEPREFIX is not set" >&2; exit 1; }
if [ ! -x "$linux" ]; then
  echo "program_test: no Linux program at $linux to compare with (build it first)"
  exit 77
fi
export WINEDEBUG=-all
work=$(mktemp -d /tmp/quill-program-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Runs the Linux program for the user whose home is $1, without a desktop.
run_linux() {
  (cd "$1" && env -i HOME="$1" XDG_DATA_HOME="$1/data" PATH=/usr/bin:/bin TZ=UTC \
     timeout 60 "$linux" >"$1/out" 2>"$1/err")
  echo $? >"$1/rc"
}
# Runs the Windows program in the prefix.
run_windows() {
  (cd "$1" && timeout 120 wine "$exe" >"$1/out" 2>"$1/err")
  echo $? >"$1/rc"
}
# A program's standard error less wine's own complaints (its client's
# messages when a process ends while a thread still talks to the server).
stderr_of() { tr -d '\r' <"$1" | grep -v '^wine client error:'; }
# A log's lines less their time stamps.
messages() { sed -E 's/^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z //' "$1"; }

# Where the prefix keeps the user's LocalAppData, in both forms.
appdata_win=$(wine cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null | tr -d '\r\n')
appdata=$(winepath -u "$appdata_win" 2>/dev/null)
[ -n "$appdata_win" ] && [ -d "$appdata" ] || { echo "program_test: no LocalAppData in $WINEPREFIX" >&2; exit 1; }
echo "LocalAppData: $appdata_win"

# --- a fresh user ---
mkdir -p "$work/linux" "$work/win"
run_linux "$work/linux"
rm -rf "$appdata/quill-talk"
run_windows "$work/win"

linux_cfg="$work/linux/data/quill-talk/config.toml"
win_cfg="$appdata/quill-talk/config.toml"
[ -f "$linux_cfg" ] || fail "the Linux program wrote no settings file: $(cat "$work/linux/err")"
if [ -f "$win_cfg" ]; then
  # The Linux file with the model folder's path in the Windows form: a text
  # with backslashes is a TOML literal string ('...', backslashes as they are).
  LINUX_DATA="$work/linux/data" WIN_DATA="$appdata_win" perl -pe '
    s{"\Q$ENV{LINUX_DATA}\E(/[^"]*)"}{ (my $rest = $1) =~ tr{/}{\\}; "\x27$ENV{WIN_DATA}$rest\x27" }ge
  ' "$linux_cfg" >"$work/expected.toml"
  ! cmp -s "$work/expected.toml" "$linux_cfg" || fail "the Linux settings file names no folder below its data folder"
  if cmp -s "$work/expected.toml" "$win_cfg"; then
    echo "ok: settings file, $(wc -c <"$win_cfg") bytes as expected"
  else
    fail "the settings file differs from the Linux one's:"
    diff "$work/expected.toml" "$win_cfg" | cat -A
  fi
else
  fail "no settings file at $win_cfg"
fi

win_log="$appdata/quill-talk/debug.log"
boot_linux=$(head -n1 "$work/linux/data/quill-talk/debug.log" 2>/dev/null)
boot_win=$(head -n1 "$win_log" 2>/dev/null)
# The line up to the OS description is the same; the OS is Windows.
want_prefix=$(printf '%s\n' "$boot_linux" | sed -E 's/^[^ ]+ //; s/os=.*$/os=Windows /')
if printf '%s\n' "$boot_win" | grep -qE '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}Z ' &&
   [ "${boot_win#* }" != "$boot_win" ] && [[ "${boot_win#* }" == "$want_prefix"* ]] &&
   [[ "$want_prefix" == *" INFO quill_talk: boot app="* ]]; then
  echo "ok: boot line: $boot_win"
else
  fail "boot line '$boot_win', want a time stamp and '$want_prefix...' (Linux: '$boot_linux')"
fi
# The start-up's records after the boot line are the Linux program's, up to
# where the desktop shell takes over.
messages "$win_log" | tail -n +2 >"$work/win.messages"
messages "$work/linux/data/quill-talk/debug.log" | tail -n +2 | head -n "$(wc -l <"$work/win.messages")" >"$work/linux.messages"
[ -s "$work/win.messages" ] || fail "nothing logged after the boot line"
cmp -s "$work/linux.messages" "$work/win.messages" ||
  { fail "the start-up's records differ from the Linux program's:"; diff "$work/linux.messages" "$work/win.messages"; }

# The shell's error: the Linux program's context (it fails for want of a
# display here), then the reason there is no shell on this platform.
[ "$(cat "$work/win/rc")" = 1 ] || fail "exit code $(cat "$work/win/rc"), want 1"
shell_context=$(sed -n 's/^\(Error: build the desktop shell: \).*/\1/p' "$work/linux/err")
[ -n "$shell_context" ] || fail "the Linux program did not end at its shell: $(cat "$work/linux/err")"
want_err="${shell_context}no shell on this platform yet"
[ "$(stderr_of "$work/win/err")" = "$want_err" ] || fail "stderr '$(cat "$work/win/err")', want '$want_err'"
echo "ok: exit code 1 and '$want_err'"

# --- a settings file that does not parse: the same error on both ---
mkdir -p "$work/linux2/data/quill-talk" "$work/win2"
bad='auto_enter = "yes"'
printf '%s\n' "$bad" >"$work/linux2/data/quill-talk/config.toml"
printf '%s\n' "$bad" >"$appdata/quill-talk/config.toml"
run_linux "$work/linux2"
run_windows "$work/win2"
[ "$(cat "$work/linux2/rc")" = 1 ] || fail "Linux exit code $(cat "$work/linux2/rc") for a bad settings file"
[ "$(cat "$work/win2/rc")" = 1 ] || fail "exit code $(cat "$work/win2/rc") for a bad settings file, want 1"
grep -q '^Error: parse config: ' "$work/linux2/err" || fail "Linux stderr: $(cat "$work/linux2/err")"
cmp -s <(stderr_of "$work/win2/err") "$work/linux2/err" ||
  fail "stderr for a bad settings file '$(cat "$work/win2/err")', Linux: '$(cat "$work/linux2/err")'"
[ "$(cat "$appdata/quill-talk/config.toml")" = "$bad" ] || fail "the bad settings file was changed"
rm -rf "$appdata/quill-talk"

[ "$failures" = 0 ] && echo "program_test: passed" || echo "program_test: $failures failures"
[ "$failures" = 0 ]
