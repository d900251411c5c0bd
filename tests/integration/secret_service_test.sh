#!/bin/sh
# The identity store against a real Secret Service: a private D-Bus session bus and gnome-keyring under a
# temporary HOME, so no keyring of the machine is touched.
#
#   secret_service_test.sh PROBE
#
# Exit status 77 (skipped) when gnome-keyring-daemon is not installed.
set -eu

PROBE=$1
for tool in gnome-keyring-daemon dbus-daemon dbus-send; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed"
    exit 77
  fi
done

WORK=$(mktemp -d /tmp/vks.XXXXXX)
BUS_PID=
KEYRING_PID=
cleanup() {
  [ -n "$KEYRING_PID" ] && kill "$KEYRING_PID" 2>/dev/null || true
  [ -n "$BUS_PID" ] && kill "$BUS_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

mkdir -p "$WORK/home" "$WORK/run" "$WORK/data" "$WORK/config" "$WORK/cache"
chmod 700 "$WORK/run"
export HOME="$WORK/home" XDG_RUNTIME_DIR="$WORK/run" XDG_DATA_HOME="$WORK/data" \
  XDG_CONFIG_HOME="$WORK/config" XDG_CACHE_HOME="$WORK/cache"
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL SSH_AUTH_SOCK || true

# A session bus that starts no services on its own: the secret service is there only while we run it.
cat >"$WORK/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$WORK/run/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
export DBUS_SESSION_BUS_ADDRESS="unix:path=$WORK/run/bus"

fail() {
  echo "FAIL: $*"
  exit 1
}

# Waits (bounded) until `check` succeeds.
wait_for() {
  i=0
  until "$@" >/dev/null 2>&1; do
    i=$((i + 1))
    [ "$i" -le 200 ] || fail "timed out waiting for: $*"
    sleep 0.05
  done
}

secrets_owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.secrets | grep -q 'boolean true'
}

secret_call() {  # method, arguments...
  method=$1
  shift
  dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
    "org.freedesktop.Secret.Service.$method" "$@"
}

# The object paths of the items stored under a service name, one a line.
item_paths() {
  secret_call SearchItems dict:string:string:service,"$1",account,identity | sed -n 's/.*object path "\(.*\)".*/\1/p'
}

start_keyring() {
  printf 'integration-test-password' >"$WORK/password"
  gnome-keyring-daemon --foreground --unlock --components=secrets <"$WORK/password" >"$WORK/keyring.log" 2>&1 &
  KEYRING_PID=$!
  wait_for secrets_owned
}

stop_keyring() {
  kill "$KEYRING_PID"
  wait "$KEYRING_PID" 2>/dev/null || true
  KEYRING_PID=
}

dbus-daemon --config-file="$WORK/bus.conf" --nofork --nopidfile >"$WORK/bus.log" 2>&1 &
BUS_PID=$!
wait_for test -S "$WORK/run/bus"
start_keyring

SERVICE=test.velmora.integration.host-v2

echo "== identity, devices and pairing records stored, then read by new processes"
"$PROBE" populate "$SERVICE" >"$WORK/populated.json" || fail "populate"
"$PROBE" show "$SERVICE" >"$WORK/shown.json" || fail "show"
cmp -s "$WORK/populated.json" "$WORK/shown.json" || fail "a new process reads a different state"
grep -q '\\u5f20\\u4f1f' "$WORK/shown.json" || fail "Chinese device names missing"
grep -q '"revoked":\["' "$WORK/shown.json" || fail "revoked id missing"

echo "== the item is found by its service and account attributes and holds base64 of the record"
if command -v secret-tool >/dev/null 2>&1; then
  secret-tool lookup service "$SERVICE" account identity >"$WORK/item.b64" || fail "secret-tool lookup"
  base64 -d "$WORK/item.b64" >"$WORK/item.json" || fail "item is not base64"
  grep -q '"hostId"' "$WORK/item.json" || fail "item does not hold the record"
fi

echo "== a claimed record stored before a restart is approved after it"
"$PROBE" approve "$SERVICE" >"$WORK/approved.json" || fail "approve after restart"
"$PROBE" show "$SERVICE" >"$WORK/shown2.json" || fail "show after approve"
cmp -s "$WORK/approved.json" "$WORK/shown2.json" || fail "approval not seen by a new process"

echo "== the same host after the Secret Service restarts, for a running process and a new one"
mkfifo "$WORK/continue"
"$PROBE" reread "$SERVICE" <"$WORK/continue" >"$WORK/reread.txt" 2>&1 &
REREAD_PID=$!
exec 3>"$WORK/continue"
wait_for grep -q . "$WORK/reread.txt"
stop_keyring
start_keyring
echo >&3
exec 3>&-
wait "$REREAD_PID" || fail "reread: $(cat "$WORK/reread.txt")"
[ "$(sed -n 1p "$WORK/reread.txt")" = "$(sed -n 2p "$WORK/reread.txt")" ] || fail "host id changed: $(cat "$WORK/reread.txt")"
"$PROBE" show "$SERVICE" >"$WORK/shown3.json" || fail "show after keyring restart"
cmp -s "$WORK/approved.json" "$WORK/shown3.json" || fail "state changed across a keyring restart"

echo "== an item deleted while a process runs: unavailable, and no new identity is written"
mkfifo "$WORK/vanish-continue"
"$PROBE" vanish "$SERVICE.vanish" <"$WORK/vanish-continue" >"$WORK/vanish.txt" 2>&1 &
VANISH_PID=$!
exec 4>"$WORK/vanish-continue"
wait_for grep -q . "$WORK/vanish.txt"
item_paths "$SERVICE.vanish" >"$WORK/vanish-items.txt"
[ -s "$WORK/vanish-items.txt" ] || fail "no item to delete"
while read -r item; do
  dbus-send --session --print-reply --dest=org.freedesktop.secrets "$item" org.freedesktop.Secret.Item.Delete \
    >/dev/null || fail "delete $item"
done <"$WORK/vanish-items.txt"
echo >&4
exec 4>&-
wait "$VANISH_PID" || fail "vanish: $(cat "$WORK/vanish.txt")"
[ -z "$(item_paths "$SERVICE.vanish")" ] || fail "an item was written after the deletion"

echo "== timings against gnome-keyring"
"$PROBE" bench "$SERVICE" || fail "bench"

echo "== a locked collection: unavailable, nothing created"
secret_call Lock array:objpath:/org/freedesktop/secrets/collection/login >/dev/null || fail "lock"
"$PROBE" unavailable "$SERVICE" || fail "locked keyring with the item"
"$PROBE" unavailable "$SERVICE.fresh" || fail "locked keyring without the item"
secret_call SearchItems dict:string:string:service,"$SERVICE.fresh",account,identity >"$WORK/search.txt"
grep -q objpath "$WORK/search.txt" && fail "an item was created while locked"

echo "== no Secret Service on the bus: unavailable"
stop_keyring
"$PROBE" unavailable "$SERVICE" || fail "absent service"
"$PROBE" unavailable "$SERVICE.fresh" || fail "absent service without the item"

echo "== no session bus at all: unavailable"
DBUS_SESSION_BUS_ADDRESS="unix:path=$WORK/run/none" "$PROBE" unavailable "$SERVICE" || fail "absent bus"

echo "PASS"
