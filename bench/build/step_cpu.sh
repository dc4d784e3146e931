#!/bin/sh
# The compiler cache's prefix command while the build benchmark runs: one compiler call,
# with its wall and processor time noted in $TELVANO_STEP_CPU_LOG.
out=
prev=
for arg in "$@"; do
    [ "$prev" = "-o" ] && out="$arg"
    prev="$arg"
done
exec /usr/bin/time -a -o "$TELVANO_STEP_CPU_LOG" -f "%e %U %S $out" "$@"
