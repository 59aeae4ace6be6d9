#!/usr/bin/env bash
# link-bench.sh BUILD_DIR MBIT RTT_MS LOSS_PERCENT bbr|native SECONDS [STREAM_MBIT]
#
# Measures the reliable-UDP library alone across an emulated link (bench/link.sh): the sender on
# 10.9.0.1, the receiver on 10.9.0.2. Without STREAM_MBIT the sender writes 32,000-byte messages as fast
# as the connection takes them; with it, at that rate.
set -euo pipefail
(($# == 6 || $# == 7)) || { sed -n 2,3p "$0" >&2; exit 2; }
build=$(readlink -f "$1")
if [[ ${LINK_INSIDE:-} ]]; then
    port=9000
    ip netns exec far "$build/bench/udt_bench" receive $port "$5" "$6" &
    receiver=$!
    sleep 0.5
    "$build/bench/udt_bench" send 10.9.0.2 $port "$5" "$6" ${7:+"$7"} >/dev/null
    wait $receiver
else
    exec "$(dirname "$0")/link.sh" "$build" "$2" "$3" "$4" "$0" "$@"
fi
