#!/bin/sh
# `npm ci` in the current folder, tried again after a pause when the registry drops the
# connection (a reset now and then is not a reason to fail the whole build).
npm=$1
for attempt in 1 2 3 4; do
  "$npm" ci --no-audit --no-fund --loglevel=error && exit 0
  [ "$attempt" = 4 ] && break
  echo "npm ci failed (attempt $attempt); trying again" >&2
  sleep $((attempt * 5))
done
exit 1
