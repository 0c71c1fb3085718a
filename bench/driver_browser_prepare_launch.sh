#!/bin/sh
# The plain way to a browser's DevTools endpoint, for bench_driver_browser_prepare:
# start the command in the background and poll its profile's DevToolsActivePort
# every 100 ms until both lines are there. Prints the browser's pid.
# Usage: driver_browser_prepare_launch.sh <profile dir> <program> <args...>
profile=$1
shift
"$@" >/dev/null 2>&1 </dev/null &
pid=$!
while :; do
  if [ -f "$profile/DevToolsActivePort" ] && [ "$(sed -n 2p "$profile/DevToolsActivePort" | cut -c1-18)" = "/devtools/browser/" ]; then
    echo "$pid"
    exit 0
  fi
  kill -0 "$pid" 2>/dev/null || exit 1
  sleep 0.1
done
