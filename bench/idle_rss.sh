#!/usr/bin/env bash
# Resident memory of an idle `vorn`: the program runs in a network namespace of
# its own (only loopback, so its mDNS and DHT traffic stays inside) on a private
# Xvfb display with a fresh data home; once its page server answers it is left
# idle, then the resident set of the program's own process is read, and that of
# the window's web processes beside it. Needs root (ip netns) and Xvfb.
#   bench/idle_rss.sh [path/to/vorn] [idle seconds, default 30] [samples, default 3]
set -euo pipefail

program=${1:-build/release/app/vorn}
idle=${2:-30}
samples=${3:-3}
[[ -x $program ]] || { echo "no program at $program (build it first)" >&2; exit 2; }
[[ $(id -u) == 0 ]] || { echo "needs root for ip netns" >&2; exit 2; }
command -v Xvfb > /dev/null || { echo "needs Xvfb" >&2; exit 2; }

ns=vorn-rss-$$
home=$(mktemp -d)
vorn_pid=
xvfb_pid=
cleanup() {
    [[ -n $vorn_pid ]] && kill "$vorn_pid" 2> /dev/null || true
    [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2> /dev/null || true
    wait 2> /dev/null || true
    ip netns del "$ns" 2> /dev/null || true
    rm -rf "$home"
}
trap cleanup EXIT

ip netns add "$ns"
ip -n "$ns" link set lo up

display=:$((90 + RANDOM % 400))
Xvfb "$display" -nolisten tcp -screen 0 1280x800x24 > /dev/null 2>&1 &
xvfb_pid=$!

# A field of /proc/<pid>/status in KiB: VmRSS (all resident pages), RssAnon
# (the process's own heap and stacks, without mapped libraries).
kib() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status" 2> /dev/null || echo 0; }
mib() { awk "BEGIN {printf \"%.1f\", $1 / 1024}"; }
# Every process below `pid`, the program excluded.
descendants() {
    local children
    children=$(cat /proc/"$1"/task/*/children 2> /dev/null || true)
    for c in $children; do
        echo "$c"
        descendants "$c"
    done
}

ip netns exec "$ns" env -i PATH="$PATH" HOME="$home" XDG_DATA_HOME="$home/data" \
    XDG_RUNTIME_DIR="$home" DISPLAY="$display" NO_COLOR=1 "$program" > "$home/out.log" 2>&1 &
vorn_pid=$!

for _ in $(seq 200); do
    ip netns exec "$ns" curl -s -o /dev/null --max-time 1 http://127.0.0.1:9090/ && break
    kill -0 "$vorn_pid" 2> /dev/null || { echo "vorn ended early:" >&2; cat "$home/out.log" >&2; exit 1; }
    sleep 0.1
done

for s in $(seq "$samples"); do
    sleep "$idle"
    own=$(kib "$vorn_pid" VmRSS)
    anon=$(kib "$vorn_pid" RssAnon)
    window=0
    for p in $(descendants "$vorn_pid"); do window=$((window + $(kib "$p" VmRSS))); done
    echo "sample $s after $((s * idle)) s idle: vorn process $(mib "$own") MiB resident" \
        "($(mib "$anon") MiB of it anonymous); the window's web processes $(mib "$window") MiB"
done
