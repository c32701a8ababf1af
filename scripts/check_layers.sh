#!/bin/bash
# check_layers.sh <module> <folder> <allowed,folders> <files...>: every include of
# "<module>/<x>/..." in the files must name a folder of the allowed list (the folder itself and
# the folders below it, as the module's CMakeLists.txt declares them). Each failure names
# file:line and the folder it reaches.
set -u
module=$1 folder=$2 allowed=",$3,"
shift 3
failed=0
for f in "$@"; do
  while IFS=: read -r line dep; do
    [ -z "$line" ] && continue
    if [[ $allowed != *",$dep,"* ]]; then
      echo "$f:$line: $module/$folder may not include $module/$dep (it sits above; allowed: ${allowed:1:-1})" >&2
      failed=1
    fi
  done < <(grep -n -E "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"$module/[a-z0-9_]+/" "$f" |
             sed -E "s#^([0-9]+):.*\"$module/([a-z0-9_]+)/.*#\1:\2#")
done
exit $failed
