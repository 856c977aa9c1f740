#!/usr/bin/env bash
# Document write and read throughput over HTTP, measured with wrk, beside the
# same workload on PostgreSQL 15 run with pgbench on this machine in the same
# run, printed as a ratio.
#
#   kelmd-v2: single-document puts (POST .../put, a new id each request) at 1,
#             16 and 64 connections, on the loose-file and the segment back
#             ends; point reads (GET .../rows/:coll/:id) of preloaded rows;
#             batches of 1,000 puts (POST .../batch, new ids) at 1 and 8
#             connections.
#   PostgreSQL: a temporary cluster, a table (id bigint primary key, doc
#             jsonb); inserts and primary-key selects at the same connection
#             counts, and for batches one INSERT of 1,000 rows sent as text
#             (simple protocol, so that every batch's documents are parsed, as
#             the daemon parses every batch body).
#
# Batches are counted in documents per second on both sides. The closing
# "best" lines set each system's best figure of a workload (any connection
# count, either back end) against the other's.
#
# Both are reached over TCP on the loopback: wrk speaks no Unix sockets, and
# pgbench over PostgreSQL's Unix socket ran 15-25% faster at one connection,
# which would measure the transport rather than the servers.
# (The setup statements still go through the socket.)
#
# Durability is matched as closely as the two allow: the daemon answers a
# write once it is in the kernel's page cache and syncs segment appends within
# a second (its manifest ticker; loose object files are left to the kernel's
# write-back), so the PostgreSQL cluster runs with synchronous_commit=off,
# which flushes the WAL within a few hundred milliseconds; fsync stays on.
#
# PostgreSQL is looked for in /usr/lib/postgresql/15/bin ('make bench'
# installs it); without it the table has no comparison. Run as root, the
# cluster runs as the user postgres (or nobody), since initdb refuses root.
#
# usage: bench/doc_routes_load.sh [path/to/kelmd-v2] [duration, default 10s]
# The binary defaults to build-bench/kelmd-v2, then build/kelmd-v2. Use a
# Release build: a sanitizer build measures the sanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/kelmd_bin.sh
duration="${2:-10s}"
conn_counts=(1 16 64)
batch_conns=(1 8)
batch_size=1000
preload=20000

for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run 'make deps'" >&2; exit 1; }
done
pgbin=/usr/lib/postgresql/15/bin
for t in initdb pg_ctl postgres pgbench psql; do [ -x "$pgbin/$t" ] || pgbin=""; done

work=$(mktemp -d)
chmod 755 "$work"
pid=""
pg_up=""
as_pg=()
cleanup() {
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; fi
  if [ -n "$pg_up" ]; then "${as_pg[@]}" "$pgbin/pg_ctl" -D "$work/pg" -m immediate stop >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
threads_for() { local c=$1; [ "$c" -lt 4 ] && echo "$c" || echo 4; }

# wrk scripts: every put names a new document (its thread's number, its
# request's number); reads pick preloaded rows.
cat >"$work/writer.lua" <<'EOF'
local next_thread = 0
function setup(thread)
  thread:set("tid", next_thread)
  next_thread = next_thread + 1
end
local n = 0
local headers = { ["Content-Type"] = "application/json" }
EOF
{
  cat "$work/writer.lua"
  cat <<'EOF'
function request()
  n = n + 1
  local body = string.format('{"coll":"docs","id":"t%d-%d","doc":{"n":%d,"tag":"bench","ok":true}}', tid, n, n)
  return wrk.format("POST", "/v1/databases/bench/put", headers, body)
end
EOF
} >"$work/put.lua"
{
  cat "$work/writer.lua"
  cat <<EOF
function request()
  n = n + 1
  local ops = {}
  for i = 1, $batch_size do
    ops[i] = string.format('{"op":"put","coll":"docs","id":"b%d-%d-%d","doc":{"n":%d,"tag":"bench","ok":true}}', tid, n, i, i)
  end
  return wrk.format("POST", "/v1/databases/bench/batch", headers, '{"ops":[' .. table.concat(ops, ",") .. ']}')
end
EOF
} >"$work/batch.lua"
cat >"$work/get.lua" <<EOF
function request()
  return wrk.format("GET", "/v1/databases/bench/rows/docs/r" .. math.random(0, $preload - 1))
end
EOF

# Runs wrk and prints requests per second times `scale` (documents per
# request); refuses a run with failed requests. Further arguments go to wrk.
wrk_rps() {
  local conns=$1 script=$2 url=$3 scale=$4 out
  shift 4
  out=$(wrk -t"$(threads_for "$conns")" -c"$conns" -d"$duration" "$@" -s "$script" "$url")
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
    echo "wrk reported failures:" >&2
    echo "$out" >&2
    exit 1
  fi
  awk -v scale="$scale" '/Requests\/sec/ { printf "%.0f", $2 * scale }' <<<"$out"
}

start_daemon() {
  local port=$1 data=$2
  shift 2
  env -u KELMD_TOKEN -u KELM_TMK "$@" "$bin" --port "$port" "$data" >"$work/kelmd.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 200); do
    if curl -fsS "http://127.0.0.1:$port/health" >/dev/null 2>&1; then
      curl -fsS -H 'Content-Type: application/json' -d '{"name":"bench"}' \
        "http://127.0.0.1:$port/v1/databases" >/dev/null
      return 0
    fi
    sleep 0.05
  done
  echo "kelmd-v2 did not come up:" >&2
  cat "$work/kelmd.log" >&2
  exit 1
}

stop_daemon() {
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
}

# Loads `preload` rows r0.. through the batch route, 1000 per request.
preload_rows() {
  local port=$1
  python3 - "$port" "$preload" <<'EOF'
import json, sys, urllib.request
port, total = int(sys.argv[1]), int(sys.argv[2])
for start in range(0, total, 1000):
    ops = [{"op": "put", "coll": "docs", "id": f"r{i}", "doc": {"n": i, "tag": "bench", "ok": True}}
           for i in range(start, min(total, start + 1000))]
    req = urllib.request.Request(f"http://127.0.0.1:{port}/v1/databases/bench/batch",
                                 data=json.dumps({"ops": ops}).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req) as r:
        if r.status != 200:
            sys.exit(f"preload failed: {r.status}")
EOF
}

declare -A kelm
for backend in loose segment; do
  envs=()
  [ "$backend" = segment ] && envs=(KELM_DAG_V3=1)
  for conns in "${conn_counts[@]}"; do
    port=$(free_port)
    rm -rf "$work/data"
    start_daemon "$port" "$work/data" "${envs[@]}"
    kelm[$backend,put,$conns]=$(wrk_rps "$conns" "$work/put.lua" "http://127.0.0.1:$port" 1)
    stop_daemon
  done
  for conns in "${batch_conns[@]}"; do
    port=$(free_port)
    rm -rf "$work/data"
    start_daemon "$port" "$work/data" "${envs[@]}"
    # A batch takes far longer than wrk's default 2 s limit allows for on a
    # busy machine.
    kelm[$backend,batch,$conns]=$(wrk_rps "$conns" "$work/batch.lua" "http://127.0.0.1:$port" \
      "$batch_size" --timeout 20s)
    stop_daemon
  done
  port=$(free_port)
  rm -rf "$work/data"
  start_daemon "$port" "$work/data" "${envs[@]}"
  preload_rows "$port"
  for conns in "${conn_counts[@]}"; do
    kelm[$backend,get,$conns]=$(wrk_rps "$conns" "$work/get.lua" "http://127.0.0.1:$port" 1)
  done
  stop_daemon
done

# PostgreSQL 15 on a temporary cluster. initdb refuses to run as root.
declare -A pg
if [ -n "$pgbin" ]; then
  if [ "$(id -u)" = 0 ]; then
    pg_user=postgres
    id "$pg_user" >/dev/null 2>&1 || pg_user=nobody
    as_pg=(runuser -u "$pg_user" --)
  fi
  mkdir -p "$work/pg" "$work/pgsock"
  [ "$(id -u)" = 0 ] && chown "$pg_user" "$work/pg" "$work/pgsock"
  pgport=$(free_port)
  "${as_pg[@]}" "$pgbin/initdb" -D "$work/pg" -U bench --auth=trust >/dev/null
  "${as_pg[@]}" "$pgbin/pg_ctl" -D "$work/pg" -l "$work/pgsock/log" -w \
    -o "-p $pgport -k $work/pgsock -c listen_addresses=127.0.0.1 -c synchronous_commit=off -c max_connections=200" \
    start >/dev/null
  pg_up=1
  psql_() { "${as_pg[@]}" "$pgbin/psql" -h "$work/pgsock" -p "$pgport" -U bench -d postgres -qAt "$@"; }
  # pgbench counts the opening of its connections (one server process each,
  # well over a second for 64 on a busy machine) in -T but not in its rate,
  # so it gets that time on top: otherwise a short run measures mostly the
  # first, slow transactions.
  bench_pg() {
    local conns=$1 script=$2 mode=${3:-prepared} scale=${4:-1} out
    out=$("${as_pg[@]}" "$pgbin/pgbench" -h 127.0.0.1 -p "$pgport" -U bench -n -M "$mode" \
      -c "$conns" -j "$(threads_for "$conns")" -T $((${duration%s} + 2)) -f "$script" postgres 2>&1) || {
      echo "pgbench failed:" >&2
      echo "$out" >&2
      exit 1
    }
    if ! grep -q '^tps' <<<"$out"; then
      echo "pgbench gave no rate:" >&2
      echo "$out" >&2
      exit 1
    fi
    awk -v scale="$scale" '/^tps/ { printf "%.0f", $3 * scale; exit }' <<<"$out"
  }
  cat >"$work/pg_insert.sql" <<'EOF'
INSERT INTO docs (doc) VALUES ('{"n": 1, "tag": "bench", "ok": true}');
EOF
  cat >"$work/pg_select.sql" <<EOF
\set id random(1, $preload)
SELECT doc FROM docs WHERE id = :id;
EOF
  chmod 644 "$work"/*.sql
  for conns in "${conn_counts[@]}"; do
    psql_ -c "SET client_min_messages = warning; DROP TABLE IF EXISTS docs; CREATE TABLE docs (id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, doc jsonb NOT NULL);"
    pg[put,$conns]=$(bench_pg "$conns" "$work/pg_insert.sql")
  done
  python3 - "$batch_size" >"$work/pg_batch.sql" <<'EOF'
import sys
n = int(sys.argv[1])
rows = ",".join("('{\"n\": %d, \"tag\": \"bench\", \"ok\": true}')" % i for i in range(1, n + 1))
print(f"INSERT INTO docs (doc) VALUES {rows};")
EOF
  chmod 644 "$work/pg_batch.sql"
  for conns in "${batch_conns[@]}"; do
    psql_ -c "SET client_min_messages = warning; DROP TABLE IF EXISTS docs; CREATE TABLE docs (id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, doc jsonb NOT NULL);"
    pg[batch,$conns]=$(bench_pg "$conns" "$work/pg_batch.sql" simple "$batch_size")
  done
  psql_ -c "TRUNCATE docs RESTART IDENTITY; INSERT INTO docs (doc) SELECT jsonb_build_object('n', g, 'tag', 'bench', 'ok', true) FROM generate_series(1, $preload) g; ANALYZE docs;"
  for conns in "${conn_counts[@]}"; do
    pg[get,$conns]=$(bench_pg "$conns" "$work/pg_select.sql")
  done
fi

ratio() {
  local a=$1 b=${2:-}
  [ -n "$b" ] && [ "$b" != 0 ] && awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }' || echo "-"
}

echo "kelmd-v2 document routes: $bin, $duration per run, $(nproc) CPUs"
[ -z "$pgbin" ] && echo "(PostgreSQL 15 not found in /usr/lib/postgresql/15/bin: no comparison)"
printf '%-8s %-8s %6s %12s %12s %8s\n' workload backend conns kelmd/s postgres/s ratio
declare -A best_k best_p
for kind in put get batch; do
  if [ "$kind" = batch ]; then counts=("${batch_conns[@]}"); else counts=("${conn_counts[@]}"); fi
  best_k[$kind]=0
  best_p[$kind]=0
  for backend in loose segment; do
    for conns in "${counts[@]}"; do
      k=${kelm[$backend,$kind,$conns]}
      p=${pg[$kind,$conns]:-}
      [ "$k" -gt "${best_k[$kind]}" ] && best_k[$kind]=$k
      [ -n "$p" ] && [ "$p" -gt "${best_p[$kind]}" ] && best_p[$kind]=$p
      printf '%-8s %-8s %6s %12s %12s %8s\n' "$kind" "$backend" "$conns" "$k" "${p:--}" "$(ratio "$k" "$p")"
    done
  done
done
for kind in put get batch; do
  p=${best_p[$kind]}
  [ "$p" = 0 ] && p=""
  printf '%-8s %-8s %6s %12s %12s %8s\n' best "$kind" - "${best_k[$kind]}" "${p:--}" "$(ratio "${best_k[$kind]}" "$p")"
done
