#!/usr/bin/env bash
# Installs the build and test dependencies from Debian packages; with the
# argument "bench", also the PostgreSQL 15 server that the benchmarks compare
# against (initdb, pg_ctl, postgres, pgbench).
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail
pkgs=(g++ cmake ninja-build make libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
      libssl-dev libtbb-dev libicu-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
      postgresql-client libpq-dev clang libclang-rt-14-dev llvm-14 curl python3 wrk)
if [ "${1:-}" = bench ]; then pkgs+=(postgresql-15); fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
