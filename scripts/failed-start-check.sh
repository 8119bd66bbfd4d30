#!/usr/bin/env bash
# Starts the program RUNS times (default 50) signed in and without a display,
# so that the desktop shell cannot be built while the start-up term
# synchronisation talks to the fake service, and counts how each run ended.
# Every run must end with exit code 1; the script fails otherwise.
#
#   bash scripts/failed-start-check.sh [BUILD_DIR] [RUNS]
set -euo pipefail

build=${1:-build}
runs=${2:-50}
program=$(realpath -m "$build/quill-talk")
service=$(realpath -m "$build/fake_service")
[[ -x $program && -x $service ]] || { echo "build $program and $service first" >&2; exit 2; }

tmp=$(mktemp -d)
svc_pid=
cleanup() {
  [[ -n $svc_pid ]] && kill "$svc_pid" 2>/dev/null && wait "$svc_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# The synchronisation's first request is answered one byte per TLS record, so
# its transfer is busy in the TLS library when start-up fails.
python3 - "$tmp/script.json" <<'EOF'
import json, sys
body = " " * (1 << 20)
raw = ("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
       f"Content-Length: {len(body)}\r\n\r\n{body}")
json.dump([{"method": "GET", "path": "/api/global-terms", "raw": raw, "drip": True}], open(sys.argv[1], "w"))
EOF
"$service" --ready "$tmp/ready" --script "$tmp/script.json" &
svc_pid=$!
for _ in $(seq 600); do [[ -s $tmp/ready ]] && break; sleep 0.1; done
[[ -s $tmp/ready ]] || { echo "the fake service did not start" >&2; exit 2; }
base=$(sed -n 1p "$tmp/ready")
ca=$(sed -n 2p "$tmp/ready")

app=$tmp/data/quill-talk
mkdir -p "$app"
chmod 700 "$tmp/data" "$app"
token=failed-start-check-token
printf '{\n  "session_token": "%s",\n  "openid": "o",\n  "nickname": "n",\n  "avatar": ""\n}' "$token" >"$app/auth.json"
chmod 600 "$app/auth.json"

declare -A ended
for i in $(seq "$runs"); do
  set +e
  (cd "$tmp" && env -i HOME="$tmp" XDG_DATA_HOME="$tmp/data" PATH=/usr/bin:/bin \
    QUILL_TALK_SERVICE_URL="$base" QUILL_TALK_CA_FILE="$ca" "$program" >"$tmp/out.$i" 2>&1)
  code=$?
  set -e
  if ((code > 128)); then how="signal $((code - 128))"; else how="exit $code"; fi
  ended[$how]=$((${ended[$how]:-0} + 1))
done

ok=${ended["exit 1"]:-0}
for how in "${!ended[@]}"; do echo "$how: ${ended[$how]} of $runs"; done
if ((ok != runs)); then
  echo "FAIL: $ok of $runs runs ended with exit code 1" >&2
  exit 1
fi
echo "PASS: $runs of $runs runs ended with exit code 1"
