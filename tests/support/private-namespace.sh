#!/bin/sh
# Runs a test program, as root, in a private mount and process namespace: what it mounts, the
# accounts it makes and the processes it starts vanish when it ends, and no other test's
# processes are in its sight. Not root, or no namespaces to be had: runs it as it is (the
# tests that need the namespace then skip).
if [ "$(id -u)" = 0 ] && [ -z "$SENTREL_PRIVATE_NAMESPACE" ] &&
    unshare --mount --pid --fork true 2>/dev/null; then
    SENTREL_PRIVATE_NAMESPACE=1 exec unshare --mount --pid --fork --mount-proc \
        --propagation private "$@"
fi
exec "$@"
