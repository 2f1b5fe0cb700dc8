#!/bin/sh
# Runs a command in a network namespace of its own with only the loopback interface up, so that
# a test may listen on fixed ports while other tests run beside it. Needs root (CI runs as root).
exec unshare -n sh -c 'ip link set lo up && exec "$@"' netns "$@"
