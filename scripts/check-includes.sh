#!/usr/bin/env bash
# Fails when a source folder includes a folder it may not depend on. The
# allowed graph (a folder may always include itself):
#   common  -> (nothing)
#   query   -> common
#   engine  -> query common   (the sorted indexes key by the value order)
#   kelmql  -> engine query common
#   sql     -> query common
#   pgwire  -> sql kelmql engine query common
#   server  -> pgwire sql kelmql engine query common
#   main.cpp-> server and below
# The libraries in CMakeLists.txt link along the same edges.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=(
  [common]=""
  [engine]="query common"
  [query]="common"
  [kelmql]="engine query common"
  [sql]="query common"
  [pgwire]="sql kelmql engine query common"
  [server]="pgwire sql kelmql engine query common"
)

status=0
for folder in "${!allowed[@]}"; do
  [ -d "src/$folder" ] || continue
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    target=$(sed -E 's/.*#include "([a-z_]+)\/.*/\1/' <<<"$rest")
    [ "$target" = "$folder" ] && continue
    if [[ " ${allowed[$folder]} " != *" $target "* ]]; then
      echo "forbidden include: $file:$line: $folder/ may not include $target/" >&2
      status=1
    fi
  done < <(grep -nE '^\s*#\s*include "[a-z_]+/' -r "src/$folder" --include='*.h' --include='*.cpp' |
           sed -E 's/^([^:]+):([0-9]+):/\1:\2:/')
done

# Nothing but the daemon's entry includes the server.
if grep -lE '^\s*#\s*include "server/' -r src --include='*.h' --include='*.cpp' |
   grep -vE '^src/(server/|main\.cpp$)' >&2; then
  echo "forbidden include: the files above include server/" >&2
  status=1
fi

if [ $status -eq 0 ]; then echo "include check: ok"; fi
exit $status
