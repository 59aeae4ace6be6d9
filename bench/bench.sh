#!/usr/bin/env bash
# bench.sh BUILD_DIR OUT_DIR [--short]
#
# The kit's benchmark (./run bench): the release library through its public header (kit_bench) against
# vyxsim in other processes, and the plain kernel-TCP reader (tcp_bench) on the same loopback and the same
# emulated link (bench/link.sh, 20 Mbit/s and a 40 ms round trip). Every byte of every frame is checked.
# It prints each figure as it comes, then the table, and writes OUT_DIR/results.tsv (figure, measured,
# target, met), with what each program said in OUT_DIR/logs. --short runs every case briefly and with
# few cameras: it checks the bytes and asserts no speed.
#
# Runs on a private network (scripts/private-network); the link cases make namespaces of their own.
# Fails when a program fails: a frame with a wrong byte or out of order, or a connection that breaks.
set -euo pipefail
if [[ ${1:-} == --case ]]; then
    build=$(readlink -f "$2") short=
else
    (($# == 2 || $# == 3)) && [[ ${3:---short} == --short ]] || { sed -n 2,3p "$0" >&2; exit 2; }
    mkdir -p "$2"
    build=$(readlink -f "$1") out=$(readlink -f "$2") short=${3:-}
fi
self=$(readlink -f "$0")
here=$(dirname "$self")
sim=$build/sim/vyxsim
kit=$build/bench/kit_bench
tcp=$build/bench/tcp_bench

if [[ $short ]]; then
    seconds=2 link_seconds=3 video_seconds=3 many=4 most=8 per_sim=2 times=3 losses=(1)
else
    seconds=10 link_seconds=10 video_seconds=15 many=64 most=256 per_sim=16 times=10 losses=(0 1 5)
fi
rate=20 rtt=40 bigger_buffer=1048576

# ---- Inside a link's namespaces: bench.sh --case BUILD_DIR NAME ARGS..., with its report on stdout ----

# far PROGRAM ARGS...: started on the far host, as $far_pid; waits until it listens on 10.9.0.2:9000.
far() {
    ip netns exec far "$@" >/dev/null &
    far_pid=$!
    timeout 10 sh -c 'until ip netns exec far ss -ltn | grep -q "10.9.0.2:9000 "; do sleep 0.05; done'
}

link_case() {
    local name=$1 seconds=$2 scratch
    case $name in
    udt-bulk | udt-bulk-big | udt-video)
        local video=bulk
        [[ $name == udt-video ]] && video=checked
        far "$sim" --host 10.9.0.2 --port 9000 --video "$video"
        scratch=$(mktemp -d)
        # The kit reads its settings from the directory that it runs in.
        [[ $name == udt-bulk-big ]] && printf '[adk]\nudt_recv_buf=%d\n' "$bigger_buffer" >"$scratch/vyxoral.ini"
        local status=0
        (cd "$scratch" && "$kit" stream udt "${video/checked/video}" 1 "$seconds" 10.9.0.2:9000) || status=$?
        rm -rf "$scratch"
        return $status
        ;;
    bbr-bulk | cubic-bulk | bbr-video | cubic-video)
        local congestion=${name%-*} what=${name#*-}
        far "$tcp" serve 10.9.0.2 9000 "$what" "$congestion"
        "$tcp" read "$congestion" "$what" 1 "$seconds" 10.9.0.2:9000
        ;;
    *) exit 2 ;;
    esac
}

if [[ ${1:-} == --case ]]; then
    shift 2
    status=0
    link_case "$@" || status=$?
    kill "$far_pid" 2>/dev/null || true
    wait "$far_pid" 2>/dev/null || true
    exit $status
fi

# ---- The run ----

logs=$out/logs
rm -rf "$logs"
mkdir -p "$logs"
results=$out/results.tsv
printf 'figure\tmeasured\ttarget\tmet\n' >"$results"
pids=()
trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; wait 2>/dev/null || true' EXIT
failed=0
started=$SECONDS
# The kit keeps its files in the directory that it runs in.
mkdir -p "$out/work"
cd "$out/work"
echo "bench: $(uptime)"

say() { printf '[%3ds] %s\n' $((SECONDS - started)) "$*"; }

# row FIGURE MEASURED TARGET MET
row() {
    printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >>"$results"
    say "$1: $2 (target $3, met $4)"
}

# value LOG NAME: what a program reported as "NAME value"; "?" when it did not.
value() { awk -v name="$2" '$1 == name { print $2; found = 1; exit } END { if (!found) print "?" }' "$1"; }

# met EXPRESSION: yes or no, as awk finds it; no when a value is missing; "-" in a short run, which
# asserts nothing.
met() {
    if [[ $short ]]; then
        echo -
    elif [[ $1 == *'?'* ]]; then
        echo no
    else
        awk "BEGIN { print ($1) ? \"yes\" : \"no\" }"
    fi
}

# calc EXPRESSION [DECIMALS]
calc() {
    if [[ $1 == *'?'* ]]; then echo '?'; else awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; fi
}

# measure LOG COMMAND...: runs COMMAND with its report in LOG and its complaints in LOG.err.
measure() {
    local log=$logs/$1
    shift
    if ! "$@" >"$log" 2>"$log.err"; then
        say "FAILED: $* (see $log and $log.err)"
        tail -5 "$log.err" >&2 || true
        failed=1
    fi
}

# start_sims COUNT ARGS...: that many cameras on loopback; their addresses in $cameras.
start_sims() {
    local count=$1 i file
    shift
    cameras=()
    for ((i = 0; i < count; ++i)); do
        file=$(mktemp "$logs/sim.XXXX")
        "$sim" --port 0 "$@" >"$file" 2>&1 &
        pids+=($!)
        timeout 10 sh -c "until grep -q '^listening on ' '$file'; do sleep 0.02; done"
        cameras+=("$(awk '/^listening on / { sub(",", "", $3); print $3; exit }' "$file")")
    done
}

stop_sims() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    pids=()
}

# on_link NAME LOSS SECONDS: one case across the emulated link; its report in logs/NAME-LOSS.
on_link() {
    measure "$1-$2" "$here/link.sh" "$build" "$rate" "$rtt" "$2" "$self" --case "$build" "$1" "$3"
}

# ---- Loopback: one connection's throughput ----

start_sims 1 --video bulk
measure tcp-bulk "$kit" stream tcp bulk 1 "$seconds" "${cameras[0]}"
row "one connection on loopback, TCP (Mbit/s)" "$(value "$logs/tcp-bulk" mbit)" 22 \
    "$(met "$(value "$logs/tcp-bulk" mbit) >= 22")"
measure udt-bulk "$kit" stream udt bulk 1 "$seconds" "${cameras[0]}"
row "the same, reliable UDP (Mbit/s)" "$(value "$logs/udt-bulk" mbit)" 20 \
    "$(met "$(value "$logs/udt-bulk" mbit) >= 20")"
stop_sims

# ---- The first frame ----

start_sims 1 --video checked --encrypt on
measure first-frame "$kit" first-frame "$times" "${cameras[0]}"
first=$(value "$logs/first-frame" first_frame_median_ms)
row "first frame, by host, encrypted, loopback (ms, median of $times; worst $(value "$logs/first-frame" first_frame_max_ms))" \
    "$first" 150 "$(met "$first <= 150")"
stop_sims

eid=1212100000WB
file=$logs/cloud-sim
"$sim" --port 0 --cloud --eid $eid --protocol udp --no-lan --video checked >"$file" 2>&1 &
pids+=($!)
timeout 10 sh -c "until grep -q '^cloud kvr ' '$file'; do sleep 0.02; done"
directory=$(awk '/^cloud kvr / { split($3, hosts, ","); print hosts[1] ":" $5; exit }' "$file")
measure by-id "$kit" by-id "$directory" $eid 10
first=$(value "$logs/by-id" first_frame_ms)
row "first frame, by id through a relay (ms)" "$first" 600 "$(met "$first <= 600")"
moved=$(value "$logs/by-id" direct_path_ms)
row "login to direct path (ms)" "$moved" 3000 "$(met "$moved <= 3000")"
stop_sims

# ---- Many cameras ----

sims=$(((many + per_sim - 1) / per_sim))
start_sims "$sims" --video checked
for proto in tcp udt; do
    measure "$proto-$many" "$kit" stream $proto video "$many" "$seconds" "${cameras[@]}"
    lost=$(value "$logs/$proto-$many" lost) p99=$(value "$logs/$proto-$many" delay_p99_ms)
    name=TCP
    [[ $proto == udt ]] && name="reliable UDP"
    row "$many cameras, $name (frames lost, p99 delay ms)" "$lost lost, p99 $p99" "0 lost, p99 100" \
        "$(met "$lost == 0 && $p99 <= 100")"
done
stop_sims

# The plain reader, on the same loopback.
"$tcp" serve 127.0.0.1 9100 video cubic >/dev/null 2>&1 &
pids+=($!)
timeout 10 sh -c 'until ss -ltn | grep -q "127.0.0.1:9100 "; do sleep 0.05; done'
measure plain-$many "$tcp" read cubic video "$many" "$seconds" 127.0.0.1:9100
stop_sims
per_second() { calc "$(value "$1" cpu_s) / $(value "$1" window_s)" 3; }
kit_cpu=$(per_second "$logs/tcp-$many") plain_cpu=$(per_second "$logs/plain-$many")
times_plain=$(calc "$kit_cpu / ($plain_cpu + 1e-9)" 2)
row "processor time of $many cameras on TCP (times the plain reader's; $kit_cpu against $plain_cpu s a second)" \
    "$times_plain" 3 "$(met "$times_plain <= 3")"

sims=$(((most + per_sim - 1) / per_sim))
start_sims "$sims" --video checked
measure tcp-$most "$kit" stream tcp video "$most" "$seconds" "${cameras[@]}"
stop_sims
most_cpu=$(per_second "$logs/tcp-$most")
growth=$(calc "($most_cpu / $most) / ($kit_cpu / $many)" 2)
row "processor time per camera, $most against $many (times; p99 delay $(value "$logs/tcp-$most" delay_p99_ms) ms, $(value "$logs/tcp-$most" lost) lost)" \
    "$growth" 1.3 "$(met "$growth <= 1.3")"

for proto in tcp udt; do
    mib=$(calc "$(value "$logs/$proto-$many" rss_per_conn_kib) / 1024" 2)
    name=TCP
    [[ $proto == udt ]] && name="reliable UDP"
    row "resident memory per streaming connection, $name (MiB)" "$mib" 2 "$(met "$mib <= 2")"
done

# ---- Across the emulated link ----

for loss in "${losses[@]}"; do
    for name in udt-bulk bbr-bulk cubic-bulk; do on_link $name "$loss" "$link_seconds"; done
    udt=$(value "$logs/udt-bulk-$loss" mbit) bbr=$(value "$logs/bbr-bulk-$loss" mbit)
    cubic=$(value "$logs/cubic-bulk-$loss" mbit)
    say "download at $loss % loss: reliable UDP $udt, TCP BBR $bbr, TCP CUBIC $cubic Mbit/s"
    if ((loss == 0)); then
        ratio=$(calc "$udt / $bbr" 2)
        row "download over reliable UDP, clean link (times TCP BBR; $udt against $bbr Mbit/s)" "$ratio" 0.85 \
            "$(met "$ratio >= 0.85")"
    else
        ratio=$(calc "$udt / $cubic" 2) target=$((loss == 1 ? 2 : 3))
        label="the same, $loss % loss"
        [[ $short ]] && label="download over reliable UDP, $loss % loss"
        row "$label (times TCP CUBIC; $udt against $cubic Mbit/s, BBR $bbr)" "$ratio" "$target" \
            "$(met "$ratio >= $target")"
    fi
done

# A frame is on time at its rate when the window held its share of the 3.93 Mbit/s.
full_rate=3.93
video_losses=(1 5)
[[ $short ]] && video_losses=(1)
for loss in "${video_losses[@]}"; do
    # A p99 of a few hundred frames rests on its few worst: the figure with a target gets twice as many.
    window=$video_seconds
    ((loss == 1)) && window=$((2 * video_seconds))
    for name in udt-video bbr-video cubic-video; do on_link $name "$loss" "$window"; done
    log=$logs/udt-video-$loss
    udt_p99=$(value "$log" delay_p99_ms) bbr_p99=$(value "$logs/bbr-video-$loss" delay_p99_ms)
    cubic_p99=$(value "$logs/cubic-video-$loss" delay_p99_ms)
    mbit=$(value "$log" mbit) lost=$(value "$log" lost)
    measured="$mbit Mbit/s, $lost lost, p99 $udt_p99 ms, $(calc "$udt_p99 / $bbr_p99" 2) times BBR's $bbr_p99 (CUBIC $cubic_p99)"
    if ((loss == 1)); then
        row "video over reliable UDP, $loss % loss" "$measured" "full rate, p99 1.25 times TCP BBR's" \
            "$(met "$mbit >= 0.95 * $full_rate && $lost == 0 && $udt_p99 <= 1.25 * $bbr_p99")"
    else
        row "video over reliable UDP, $loss % loss" "$measured" - -
    fi
done

# ---- Without a target ----

if [[ ! $short ]]; then
    for loss in "${losses[@]}"; do
        on_link udt-bulk-big "$loss" "$link_seconds"
        row "download over reliable UDP, $loss % loss, udt_recv_buf $bigger_buffer (Mbit/s)" \
            "$(value "$logs/udt-bulk-big-$loss" mbit)" - -
    done
fi
measure idle "$kit" idle "$seconds"
row "processor time of an idle kit (% of one processor)" "$(value "$logs/idle" cpu_percent)" - -

# ---- The table ----

echo
echo "bench: $(uptime)"
echo "bench: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) processors; $((SECONDS - started)) s"
column -t -s $'\t' "$results"
echo "bench: written to $results"
exit $failed
