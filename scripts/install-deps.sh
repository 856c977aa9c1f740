#!/usr/bin/env bash
# Installs from Debian packages what one or more groups need, and nothing else:
#
#   run     building and running the daemon (make build, make run), and curl
#           for the README's examples                               (default)
#   test    run + what make test adds: GoogleTest, clang with its sanitizer
#           and libFuzzer runtimes, llvm-symbolizer for readable sanitizer
#           traces, and the PostgreSQL clients the endpoint's tests drive
#           (psql, libpq, psycopg, the JDBC driver and a Java runtime)
#   bench   run + what make bench adds: Google Benchmark, wrk, python3 and
#           the PostgreSQL 15 server the benchmarks compare against
#   format  clang-format (make format)
#
# usage: scripts/install-deps.sh [group...]
# Idempotent: when every package is present it only checks and returns.
set -euo pipefail

run=(g++ cmake ninja-build make libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
     libssl-dev libtbb-dev libicu-dev libfmt-dev libjemalloc-dev curl)
test=(libgtest-dev clang libclang-rt-14-dev llvm
      postgresql-client libpq-dev python3-psycopg libpostgresql-jdbc-java default-jre-headless)
bench=(libbenchmark-dev wrk python3 postgresql-15)
format=(clang-format)

pkgs=()
[ $# -eq 0 ] && set -- run
for group in "$@"; do
  case "$group" in
    run) pkgs+=("${run[@]}") ;;
    test) pkgs+=("${run[@]}" "${test[@]}") ;;
    bench) pkgs+=("${run[@]}" "${bench[@]}") ;;
    format) pkgs+=("${format[@]}") ;;
    *) echo "install-deps.sh: unknown group '$group' (run, test, bench, format)" >&2; exit 2 ;;
  esac
done

missing=()
for p in $(printf '%s\n' "${pkgs[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
