#!/usr/bin/env bash
# Runs a program of the build tree as nobody from a copy: the build tree may
# sit in a folder only its owner may enter (a clone in root's home folder).
#   as_nobody.sh BUILD_DIR PROGRAM [FILE ...] -- [ARG ...]
# PROGRAM and each FILE are paths under BUILD_DIR; they are copied to the same
# places under a scratch folder, which becomes the program's build tree.
set -euo pipefail
build=$1 program=$2
shift 2
files=("$program")
while [ $# -gt 0 ] && [ "$1" != -- ]; do files+=("$1"); shift; done
[ $# -gt 0 ] && shift
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 0755 "$scratch"
for f in "${files[@]}"; do
  mkdir -p "$scratch/$(dirname "$f")"
  cp "$build/$f" "$scratch/$f"
done
chmod -R a+rX "$scratch"
cd "$scratch"
status=0
setpriv --reuid 65534 --regid 65534 --clear-groups \
  env VELMORAN_BINARY_DIR="$scratch" "$scratch/$program" "$@" || status=$?
exit $status
