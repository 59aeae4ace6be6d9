#!/usr/bin/env bash
# link.sh BUILD_DIR MBIT RTT_MS LOSS_PERCENT COMMAND...
#
# Runs COMMAND on a private host, 10.9.0.1, joined by an emulated link (BUILD_DIR/bench/lossy_link) to a
# second one, 10.9.0.2, which COMMAND reaches with `ip netns exec far ...`. The link has the given rate and
# round trip, and the loss applies in each direction; its queue holds one round trip (20 ms at least).
# Everything runs in a user, network and mount namespace of its own: nothing can leave the machine.
set -euo pipefail
[[ ${LINK_INSIDE:-} ]] || LINK_INSIDE=1 exec unshare --map-root-user --net --mount "$0" "$@"
(($# >= 5)) || { sed -n 2,3p "$0" >&2; exit 2; }
build=$(readlink -f "$1")

"$build/bench/lossy_link" near0 far0 "$2" "$3" "$4" &
link=$!
trap 'kill $link 2>/dev/null; wait $link 2>/dev/null || true' EXIT
timeout 5 sh -c 'until ip link show far0 >/dev/null 2>&1; do sleep 0.02; done'

mount -t tmpfs none /run
ip netns add far
ip link set far0 netns far
ip address add 10.9.0.1/24 dev near0
ip -n far address add 10.9.0.2/24 dev far0
for device in lo near0; do ip link set "$device" up; done
for device in lo far0; do ip -n far link set "$device" up; done
"${@:5}"
