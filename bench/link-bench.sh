#!/usr/bin/env bash
# link-bench.sh BUILD_DIR MBIT RTT_MS LOSS_PERCENT bbr|native SECONDS [STREAM_MBIT]
#
# Measures reliable-UDP throughput across an emulated link: two private hosts, 10.9.0.1 (the sender)
# and 10.9.0.2 (the receiver, in the namespace "far"), joined by lossy_link with the given rate, round
# trip and loss in each direction; the queue holds one round trip (20 ms at least). Everything runs in
# a user and network namespace of its own, so nothing can leave the machine. Without STREAM_MBIT the
# sender writes 32,000-byte messages as fast as the connection takes them; with it, at that rate.
set -euo pipefail
[[ ${BENCH_INSIDE:-} ]] || BENCH_INSIDE=1 exec unshare --map-root-user --net --mount "$0" "$@"
(($# == 6 || $# == 7)) || { sed -n 2,3p "$0" >&2; exit 2; }
build=$(readlink -f "$1")

"$build/bench/lossy_link" near0 far0 "$2" "$3" "$4" &
link=$!
trap 'kill $link' EXIT
timeout 5 sh -c 'until ip link show far0 >/dev/null 2>&1; do sleep 0.02; done'

mount -t tmpfs none /run
ip netns add far
ip link set far0 netns far
ip address add 10.9.0.1/24 dev near0
ip -n far address add 10.9.0.2/24 dev far0
for device in lo near0; do ip link set "$device" up; done
for device in lo far0; do ip -n far link set "$device" up; done

port=9000
ip netns exec far "$build/bench/udt_bench" receive $port "$5" "$6" &
receiver=$!
sleep 0.5
"$build/bench/udt_bench" send 10.9.0.2 $port "$5" "$6" ${7:+"$7"} >/dev/null
wait $receiver
