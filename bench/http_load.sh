#!/usr/bin/env bash
# HTTP load test with wrk: requests per second and latency percentiles at 64
# connections on GET /health and on a database summary route.
#
# usage: bench/http_load.sh [path/to/kelmd-v2] [duration, default 10s]
# The binary defaults to build-bench/kelmd-v2, then build/kelmd-v2. Use a
# Release build: a sanitizer build measures the sanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/kelmd_bin.sh
command -v wrk >/dev/null || { echo "wrk is missing: run 'make deps'" >&2; exit 1; }
duration="${2:-10s}"
threads=4
conns=64

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
data=$(mktemp -d)
log=$(mktemp)
cleanup() {
  [ -n "${pid:-}" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$data" "$log"
}
trap cleanup EXIT

env -u KELMD_TOKEN -u KELM_TMK "$bin" --port "$port" "$data" >"$log" 2>&1 &
pid=$!
for _ in $(seq 1 200); do
  curl -fsS "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
  sleep 0.05
done
curl -fsS "http://127.0.0.1:$port/health" >/dev/null

# A database to summarise.
curl -fsS -H 'Content-Type: application/json' -d '{"name":"bench"}' \
  "http://127.0.0.1:$port/v1/databases" >/dev/null

echo "kelmd-v2 HTTP load: $bin, wrk -t$threads -c$conns -d$duration, $(nproc) CPUs"
for path in /health /v1/databases/bench; do
  echo
  echo "== GET $path"
  wrk -t"$threads" -c"$conns" -d"$duration" --latency "http://127.0.0.1:$port$path" |
    grep -E 'Requests/sec|Transfer/sec|Latency|^ +(50|75|90|99)%|requests in|Non-2xx|Socket errors'
done
