#!/bin/sh
# Runs a test program in a fresh process namespace whose low process ids (up to about 1000)
# are all taken by sleeping processes, so every id a recorded fixture names is live. A test
# that gives the same answer here and elsewhere does not depend on which ids the machine has.
# Not root, or no namespaces to be had: runs the program as it is.
if [ -z "$SENTREL_CROWDED" ] && [ "$(id -u)" = 0 ] && unshare --pid --fork true 2>/dev/null; then
    SENTREL_CROWDED=1 exec unshare --mount --pid --fork --mount-proc --propagation private \
        "$0" "$@"
fi
if [ -n "$SENTREL_CROWDED" ]; then
    i=0
    while [ "$i" -lt 1000 ]; do
        sleep 600 &
        i=$((i + 1))
    done
    "$@"
    status=$?
    # The namespace's first process ending takes the sleepers with it.
    exit "$status"
fi
exec "$@"
