# Sourced by the load scripts: sets `bin` to the daemon to measure, the
# first argument when given, else build-bench/kelmd-v2, then build/kelmd-v2,
# as an absolute path; exits when there is none. Run from the repository root.
bin="${1:-}"
if [ -z "$bin" ]; then
  for b in build-bench/kelmd-v2 build/kelmd-v2; do
    [ -x "$b" ] && bin="$b" && break
  done
fi
[ -n "$bin" ] && [ -x "$bin" ] || { echo "no kelmd-v2 binary found; run 'make build' first" >&2; exit 1; }
bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"
