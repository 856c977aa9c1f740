#!/usr/bin/env bash
# PostgreSQL endpoint load with pgbench: transactions per second for SELECT 1,
# a point read by _id, a one-row INSERT into an empty table and one into the
# table of 100,000 rows (sorted index on the inserted number), and a 100-row
# SELECT, each over the simple and the prepared protocol (pgbench -M simple /
# -M prepared) at 1, 16 and 64 connections, against kelmd-v2 and PostgreSQL 15
# on the same machine. Both servers run throughout and each case runs on one, then at once on the
# other, so a change of machine load touches both sides of a ratio alike.
# PostgreSQL 15 runs when its server binaries are installed (make bench
# installs them); run as root, its cluster runs as the user postgres, or
# nobody, since initdb refuses root.
#
# usage: bench/pgwire_load.sh [path/to/kelmd-v2] [seconds per run, default 10]
#   KELM_PGBENCH_CONNS     connection counts (default "1 16 64")
#   KELM_PGBENCH_SCRIPTS   scripts (default "select1 get insert insert_big
#                          select100")
#   KELM_PGBENCH_MODES     protocols (default "simple prepared")
#   KELM_PGBENCH_OTHER     documents of a second collection that no script
#                          reads (default 100000): the reads run in a
#                          database that holds more than their collection;
#                          insert_big writes into it
#   KELM_PGBENCH_MEMORY=1  run the daemon without files (default: a data
#                          folder, the loose store)
#   KELM_PGBENCH_SEGMENTS=1  a data folder whose database keeps its objects
#                          in the segment store, which appends each row to a
#                          file instead of making one file per row
#                          (KELM_PGBENCH_MEMORY=1 wins when both are set)
# Prints one table: script, protocol, connections, both figures in tps and
# their ratio (kelmd-v2 / PostgreSQL 15; above 1: faster). A run that failed
# shows "failed", and the script then exits with status 1.
# Use a Release build: a sanitizer build measures the sanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/kelmd_bin.sh
command -v pgbench >/dev/null || { echo "pgbench is missing: run 'make deps-bench'" >&2; exit 1; }
command -v psql >/dev/null || { echo "psql is missing: run 'make deps-bench'" >&2; exit 1; }
secs="${2:-10}"
[[ "$secs" =~ ^[1-9][0-9]*$ ]] || { echo "pgwire_load.sh: seconds must be a whole number, got '$secs'" >&2; exit 2; }
conns="${KELM_PGBENCH_CONNS:-1 16 64}"
scripts="${KELM_PGBENCH_SCRIPTS:-select1 get insert insert_big select100}"
modes="${KELM_PGBENCH_MODES:-simple prepared}"
other="${KELM_PGBENCH_OTHER:-100000}"
[[ "$other" =~ ^[0-9]+$ ]] || { echo "pgwire_load.sh: KELM_PGBENCH_OTHER must be a count, got '$other'" >&2; exit 2; }
pgbin=/usr/lib/postgresql/15/bin
rows=1000

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
work=$(mktemp -d)
as_pg=()
cleanup() {
  [ -n "${pid:-}" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  [ -f "$work/pg/postmaster.pid" ] && "${as_pg[@]}" "$pgbin/pg_ctl" -D "$work/pg" -m fast stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# The same statements on both servers: the daemon's collections are the
# tables items (_id text key, name, qty) and log (name, qty). The key is
# text, so the simple protocol's point read quotes it; the prepared one
# sends it as a parameter.
printf 'SELECT 1;\n' >"$work/select1.sql"
printf '\\set id random(1, %d)\nSELECT name, qty FROM items WHERE _id = %s;\n' "$rows" "':id'" >"$work/get-simple.sql"
printf '\\set id random(1, %d)\nSELECT name, qty FROM items WHERE _id = :id;\n' "$rows" >"$work/get-prepared.sql"
printf '\\set n random(1, 1000000)\nINSERT INTO log (name, qty) VALUES (%s, :n);\n' "'x'" >"$work/insert.sql"
printf '\\set n random(1, 1000000)\nINSERT INTO events (kind, n) VALUES (%s, :n);\n' "'tock'" >"$work/insert_big.sql"
printf 'SELECT _id, name, qty FROM items LIMIT 100;\n' >"$work/select100.sql"

# The rows of items, then those of events in statements of 2,000 rows.
python3 - "$rows" "$other" >"$work/seed.sql" <<'PY'
import sys
rows, other = int(sys.argv[1]), int(sys.argv[2])
print("INSERT INTO items (_id, name, qty) VALUES " +
      ",".join(f"('{i}', 'item {i}', {i})" for i in range(1, rows + 1)) + ";")
for start in range(0, other, 2000):
    print("INSERT INTO events (kind, n) VALUES " +
          ",".join(f"('tick', {i})" for i in range(start, min(other, start + 2000))) + ";")
PY

seed() {  # $@: psql connection options
  psql -X -q -v ON_ERROR_STOP=1 "$@" -f "$work/seed.sql" >/dev/null
}

# Checks that each read answers what it should before anything is timed.
check() {  # $@: psql connection options
  local got
  got=$(psql -X -A -t -v ON_ERROR_STOP=1 "$@" -c "SELECT name, qty FROM items WHERE _id = '7'")
  [ "$got" = "item 7|7" ] || { echo "point read answered '$got'" >&2; return 1; }
  got=$(psql -X -A -t -v ON_ERROR_STOP=1 "$@" -c "SELECT _id, name, qty FROM items LIMIT 100" | wc -l)
  [ "$got" = 100 ] || { echo "100-row SELECT answered $got rows" >&2; return 1; }
}

# tps of one pgbench run, or "failed" (its output is kept in $work).
tps() {  # $1: server, $2: script, $3: protocol, $4: connections, rest: connection options
  local server=$1 script=$2 mode=$3 c=$4 threads out
  shift 4
  threads=$((c < $(nproc) ? c : $(nproc)))
  out="$work/$server-$script-$mode-$c.out"
  local file="$work/$script.sql"
  [ -f "$file" ] || file="$work/$script-$mode.sql"
  # pgbench reads -d as --debug, which prints every message it sends and
  # makes the client the bottleneck: the database goes last, as its operand.
  local args=() db=""
  while [ $# -gt 0 ]; do
    if [ "$1" = -d ]; then db=$2; shift 2; else args+=("$1"); shift; fi
  done
  if pgbench -n -T "$secs" -c "$c" -j "$threads" -M "$mode" -f "$file" "${args[@]}" "$db" >"$out" 2>&1; then
    sed -n 's/^tps = \([0-9]*\).*/\1/p' "$out" | head -1 | grep . || echo failed
  else
    echo failed
  fi
}

port=$(free_port)
pgport=$(free_port)
store=(--memory)
backend=memory
if [ "${KELM_PGBENCH_MEMORY:-}" != 1 ]; then
  store=("$work/kelm")
  backend=loose
  [ "${KELM_PGBENCH_SEGMENTS:-}" = 1 ] && backend=segment
fi
envs=(-u KELM_DAG_V3)
[ "$backend" = segment ] && envs=(KELM_DAG_V3=1)
env -u KELMD_TOKEN -u KELM_TMK "${envs[@]}" KELMD_PG_PORT="$pgport" "$bin" --port "$port" "${store[@]}" \
  >"$work/kelmd.log" 2>&1 &
pid=$!
for _ in $(seq 1 200); do
  curl -fsS "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
  sleep 0.05
done
curl -fsS -H 'Content-Type: application/json' -d '{"name":"bench"}' \
  "http://127.0.0.1:$port/v1/databases" >/dev/null
kelm=(-h 127.0.0.1 -p "$pgport" -U kelm -d bench)
seed "${kelm[@]}"
curl -fsS -H 'Content-Type: application/json' -d '{"coll":"events","field":"n","kind":"sorted"}' \
  "http://127.0.0.1:$port/v1/databases/bench/index" >/dev/null
check "${kelm[@]}"

pg=()
if [ -x "$pgbin/initdb" ]; then
  if [ "$(id -u)" = 0 ]; then
    pg_user=postgres
    id "$pg_user" >/dev/null 2>&1 || pg_user=nobody
    as_pg=(runuser -u "$pg_user" --)
    chmod 755 "$work"
    mkdir -p "$work/pg" && chown "$pg_user" "$work/pg"
  fi
  pg15=$(free_port)
  "${as_pg[@]}" "$pgbin/initdb" -D "$work/pg" -U postgres -A trust >/dev/null
  "${as_pg[@]}" "$pgbin/pg_ctl" -D "$work/pg" \
    -o "-p $pg15 -k $work/pg -c listen_addresses=127.0.0.1 -c synchronous_commit=off -c max_connections=200" \
    -l "$work/pg/log" -w start >/dev/null
  pg=(-h 127.0.0.1 -p "$pg15" -U postgres -d postgres)
  psql -X -q -v ON_ERROR_STOP=1 "${pg[@]}" -c \
    "CREATE TABLE items (_id text PRIMARY KEY, name text, qty int8); CREATE TABLE log (name text, qty int8); CREATE TABLE events (kind text, n int8); CREATE INDEX ON events (n)"
  seed "${pg[@]}"
  check "${pg[@]}"
  psql -X -q "${pg[@]}" -c "VACUUM ANALYZE" >/dev/null
else
  echo "PostgreSQL 15 not run (its server binaries are missing: make deps-bench installs them)"
fi

echo "pgbench against kelmd-v2 ($bin, $backend store) and PostgreSQL 15 (synchronous_commit=off), ${secs}s per run, $(nproc) CPUs, load $(cut -d' ' -f1 /proc/loadavg)"
printf '%-10s %-9s %5s %12s %12s %7s\n' script protocol conns kelmd-v2 pg15 ratio
failed=0
for script in $scripts; do
  for mode in $modes; do
    for c in $conns; do
      k=$(tps kelmd "$script" "$mode" "$c" "${kelm[@]}")
      p=-
      [ ${#pg[@]} -gt 0 ] && p=$(tps pg15 "$script" "$mode" "$c" "${pg[@]}")
      ratio=$(python3 -c 'import sys
k, p = sys.argv[1:]
try: print("%.2f" % (float(k) / float(p)))
except (ValueError, ZeroDivisionError): print("-")' "$k" "$p")
      printf '%-10s %-9s %5s %12s %12s %7s\n' "$script" "$mode" "$c" "$k" "$p" "$ratio"
      if [ "$k" = failed ] || [ "$p" = failed ]; then
        failed=1
        for server in kelmd pg15; do
          [ -f "$work/$server-$script-$mode-$c.out" ] &&
            tail -n 5 "$work/$server-$script-$mode-$c.out" | sed "s/^/    $server: /" >&2
        done
      fi
    done
  done
done
exit "$failed"
