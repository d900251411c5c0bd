#!/usr/bin/env bash
# CPU time and page faults of `velmora status` against a running service, beside /bin/true in the same
# run (perf stat -r 200 each, interleaved, ROUNDS rounds), and the idle service's resident memory.
# Use a release build (static runtime), never the sanitized test build. The service runs in a
# temporary home, never yours. Needs perf (Debian linux-perf).
#
#   bench/command_words.sh [path/to/velmora [ROUNDS]]    (default build/release/velmora, 3 rounds)
#   more executables to compare: VELMORA_COMPARE="old/velmora other/velmora" bench/command_words.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="$(realpath "${1:-$root/build/release/velmora}")"
rounds="${2:-3}"
command -v perf >/dev/null || { echo "perf is not installed (apt-get install linux-perf)" >&2; exit 1; }
home="$(mktemp -d /var/tmp/vl-words-XXXXXX)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT
export HOME="$home"
"$bin" run --no-browser >/dev/null 2>&1 &
pid=$!
for _ in $(seq 1 1000); do
  "$bin" status >/dev/null 2>&1 && break
  kill -0 "$pid" 2>/dev/null || { echo "the service ended at start" >&2; exit 1; }
  sleep 0.02
done
"$bin" status >/dev/null
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for r in $(seq 1 "$rounds"); do
  for b in /bin/true "$bin" ${VELMORA_COMPARE:-}; do
    args=(); [ "$b" = /bin/true ] || args=(status)
    out="$(perf stat -r 200 -x, -e task-clock,page-faults "$b" "${args[@]}" 2>&1 >/dev/null)"
    printf 'round %d  %-40s %8.3f ms CPU  %5s page faults\n' "$r" "$b" \
      "$(grep task-clock <<<"$out" | cut -d, -f1)" "$(grep page-faults <<<"$out" | cut -d, -f1)"
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
sleep 6  # past one refresh pass
grep -E '^(VmRSS|VmHWM|RssAnon):' "/proc/$pid/status" | tr -s ' \t' ' ' | paste -sd' ' | sed 's/^/idle service: /'
