#!/usr/bin/env bash
# PostgreSQL endpoint load with pgbench: transactions per second at 1 and 16
# connections for SELECT 1 over the simple protocol, a prepared point read by
# id and a prepared INSERT, against kelmd-v2 and, side by side, PostgreSQL 15
# on the same machine (when its server binaries are installed; run as root, the
# cluster runs as the user postgres, or nobody, since initdb refuses root).
#
# usage: bench/pgwire_load.sh [path/to/kelmd-v2] [seconds per run, default 10]
# Use a Release build: a sanitizer build measures the sanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/kelmd_bin.sh
command -v pgbench >/dev/null || { echo "pgbench is missing: run 'make deps'" >&2; exit 1; }
secs="${2:-10}"
pgbin=/usr/lib/postgresql/15/bin

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
work=$(mktemp -d)
as_pg=()
cleanup() {
  [ -n "${pid:-}" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  [ -f "$work/pg/postmaster.pid" ] && "${as_pg[@]}" "$pgbin/pg_ctl" -D "$work/pg" -m fast stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

printf 'SELECT 1;\n' >"$work/select1.sql"
printf '\\set id random(1, 1000)\nSELECT name, qty FROM items WHERE _id = :id;\n' >"$work/get.sql"
printf '\\set n random(1, 1000000)\nINSERT INTO log (name, qty) VALUES (%s, :n);\n' "'x'" >"$work/insert.sql"

seed() {  # $1: psql connection options
  local values=""
  for i in $(seq 1 1000); do values+="${values:+,}('$i', 'item $i', $i)"; done
  psql -X -q $1 -c "INSERT INTO items (_id, name, qty) VALUES $values" >/dev/null
}

runs() {  # $1: label, $2: pgbench connection options
  for c in 1 16; do
    for mode in "select1 simple" "get prepared" "insert prepared"; do
      set -- "$1" "$2" $mode
      local tps
      tps=$(pgbench -n -T "$secs" -c "$c" -j "$c" -M "$4" -f "$work/$3.sql" $2 2>/dev/null |
        sed -n 's/^tps = \([0-9.]*\).*/\1/p' | head -1)
      printf '%-10s %-8s %-9s %3s conns  %10s tps\n' "$1" "$3" "$4" "$c" "${tps:-failed}"
    done
  done
}

port=$(free_port)
pgport=$(free_port)
env -u KELMD_TOKEN -u KELM_TMK KELMD_PG_PORT="$pgport" "$bin" --port "$port" --memory \
  >"$work/kelmd.log" 2>&1 &
pid=$!
for _ in $(seq 1 200); do
  curl -fsS "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
  sleep 0.05
done
curl -fsS -H 'Content-Type: application/json' -d '{"name":"bench"}' \
  "http://127.0.0.1:$port/v1/databases" >/dev/null
seed "-h 127.0.0.1 -p $pgport -U kelm -d bench"
echo "pgbench against kelmd-v2 ($bin) and PostgreSQL 15, ${secs}s per run, $(nproc) CPUs"
runs kelmd-v2 "-h 127.0.0.1 -p $pgport -U kelm bench"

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
  psql -X -q -h 127.0.0.1 -p "$pg15" -U postgres -c \
    "CREATE TABLE items (_id text PRIMARY KEY, name text, qty int8); CREATE TABLE log (name text, qty int8)" postgres
  seed "-h 127.0.0.1 -p $pg15 -U postgres -d postgres"
  runs pg15 "-h 127.0.0.1 -p $pg15 -U postgres postgres"
else
  echo "PostgreSQL 15 server not run (its binaries are missing: make bench installs them)"
fi
