#!/usr/bin/env bash
# The whole overlay measured as a user would, beside established overlays in
# the same run: two network namespaces joined by a veth pair, one overlay at a
# time between them, then ping RTT, iperf3 TCP and a flood of 100-byte UDP
# datagrams through it, and the CPU the overlay takes while connected and idle.
# Prints one table; each figure also as a ratio of the best established
# overlay's. Then each overlay on a lossy underlay (5% of UDP datagrams
# dropped each way: pings and a TCP transfer) and through a 1 s outage in the
# middle of a transfer, as tables of their own. Needs root. Everything it starts it stops, every namespace it
# makes it removes, on failure too.
#
#   scripts/bench-overlay.sh [build-dir]
#   OVERLAYS="veth wireguard-go korvitane-tap" scripts/bench-overlay.sh   # a subset
#   OVERLAYS="korvitane-tap-relay"   # the tap with both members forced onto the tests' relay (in A's namespace)
#   RUNS="lossy outage" scripts/bench-overlay.sh   # some of: clean lossy outage
set -euo pipefail

dir=${1:-build-release}
netcheck="$(cd "$dir" && pwd)/netcheck/korvitane-netcheck"
networkd="$(cd "$dir" && pwd)/networkd/korvitane-networkd"
relay="$(cd "$dir" && pwd)/relay/korvitane-test-relay"
overlays=${OVERLAYS:-"veth wireguard-go openvpn-tap tinc-switch korvitane-tap korvitane-service"}
runs=${RUNS:-"clean lossy outage"}

# The traffic, as the figures in the table are defined.
PING_COUNT=200
PING_INTERVAL=0.01
TCP_SECONDS=4
UDP_SECONDS=3
UDP_LENGTH=100
IDLE_SECONDS=3
# How long an overlay gets to carry its first ping.
READY_SECONDS=20
# Each overlay runs this long at most; the clean run with the game's, the
# lossy and the outage runs need about 80 s.
OVERLAY_SECONDS=150

[ "$(id -u)" -eq 0 ] || { echo "bench-overlay needs root (network namespaces and TAP devices)" >&2; exit 1; }
for tool in ip ss iperf3 ping python3 nft wireguard-go wg openvpn tincd; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup.sh overlay" >&2; exit 1; }
done

tag="kvb$$"
ns_a="$tag-a"
ns_b="$tag-b"
work=$(mktemp -d "/tmp/korvitane-bench-overlay.XXXXXX")
pids=()
room_ns=()
under_a=192.168.211.1
under_b=192.168.211.2

stop_started() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  pids=()
}

remove_links() {
  local ns=$1 link
  for link in $(ip -n "$ns" -o link show 2>/dev/null | awk -F': ' '{print $2}' | cut -d@ -f1); do
    [ "$link" = lo ] || ip -n "$ns" link del "$link" 2>/dev/null || true
  done
}

cleanup() {
  stop_started
  for ns in "$ns_a" "$ns_b"; do
    if ip netns list | grep -qw "$ns"; then
      remove_links "$ns"
      ip netns del "$ns" 2>/dev/null || true
    fi
  done
  for ns in "${room_ns[@]}"; do
    remove_links "$ns"
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

in_a() { ip netns exec "$ns_a" "$@"; }
in_b() { ip netns exec "$ns_b" "$@"; }
start_in() { local ns=$1; shift; ip netns exec "$ns" "$@" & pids+=("$!"); }

ip netns add "$ns_a"
ip netns add "$ns_b"
ip -n "$ns_a" link set lo up
ip -n "$ns_b" link set lo up
ip -n "$ns_a" link add veth0 type veth peer name veth0 netns "$ns_b"
ip -n "$ns_a" addr add "$under_a/24" dev veth0
ip -n "$ns_b" addr add "$under_b/24" dev veth0
ip -n "$ns_a" link set veth0 up
ip -n "$ns_b" link set veth0 up

wait_ready() {
  local to=$1
  for _ in $(seq $((READY_SECONDS * 2))); do
    in_a ping -c 1 -W 0.5 -q "$to" >/dev/null 2>&1 && return 0
    sleep 0.5
  done
  return 1
}

# CPU nanoseconds of the given processes' live threads so far.
cpu_ns() {
  cat $(for pid in "$@"; do echo /proc/"$pid"/task/*/schedstat; done) 2>/dev/null |
    awk '{ total += $1 } END { printf "%.0f", total }'
}

# Percent of one core per member while the overlay is connected and idle.
idle_cpu() {
  local members=$1; shift
  local before after
  before=$(cpu_ns "$@")
  sleep "$IDLE_SECONDS"
  after=$(cpu_ns "$@")
  awk -v a="$after" -v b="$before" -v s="$IDLE_SECONDS" -v m="$members" \
    'BEGIN { printf "%.2f", 100 * (a - b) / 1e9 / s / m }'
}

measure_ping() {
  in_a ping -c "$PING_COUNT" -i "$PING_INTERVAL" -q "$1" 2>/dev/null |
    awk -F'[/ ]+' '/^rtt/ { printf "%s %s", $8, $7 }'
}

iperf_json() {
  local to=$1; shift
  local port=$((5201 + RANDOM % 1000))
  in_b iperf3 -s -1 -B "$to" -p "$port" ${IPERF_SERVER_ARGS:-} >/dev/null 2>&1 & local server=$!
  pids+=("$server")
  for _ in $(seq 20); do
    in_b ss -ltn 2>/dev/null | grep -q ":$port " && break
    sleep 0.1
  done
  date +%s.%N >"$work/iperf-started"
  in_a iperf3 -c "$to" -p "$port" --connect-timeout 3000 -J "$@" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
}

measure_tcp() {
  measure_tcp_for "$1" "$TCP_SECONDS"
}

measure_tcp_for() {
  iperf_json "$1" -t "$2" |
    python3 -c 'import json,sys
try: print("%.0f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e6))
except Exception: print("-")'
}

measure_udp() {
  iperf_json "$1" -u -b 0 -l "$UDP_LENGTH" -t "$UDP_SECONDS" |
    python3 -c 'import json,sys
try:
    s = json.load(sys.stdin)["end"]["sum"]
    print("%.0f" % ((s["packets"] - s["lost_packets"]) / s["seconds"]))
except Exception: print("-")'
}

# ---- game: what a game's 60 Hz traffic feels ---------------------------
# 400 pings 16 ms apart with a 120-byte payload, (a) on a quiet machine,
# (b) beside one busy loop per CPU at normal priority, (c) beside a TCP
# transfer through the same overlay; and the CPU time per second of the
# members' processes during (a).
GAME_PINGS=400
GAME_INTERVAL=0.016
GAME_PAYLOAD=120
game_results=()

# p50 p99 max (ms) of one ping run's replies, "- - -" without any.
game_ping() {
  in_a ping -c "$GAME_PINGS" -i "$GAME_INTERVAL" -s "$GAME_PAYLOAD" "$1" 2>/dev/null |
    python3 -c 'import sys
t = sorted(float(w[5:]) for line in sys.stdin for w in line.split() if w.startswith("time="))
if not t: print("- - -")
else:
    at = lambda q: t[min(len(t) - 1, int(q * len(t)))]
    print("%.3f %.3f %.3f" % (at(0.50), at(0.99), t[-1]))'
}

busy_loops() {
  local n
  for n in $(seq "$(nproc)"); do
    bash -c 'while :; do :; done' & pids+=("$!")
  done
}

stop_busy_loops() {
  local pid keep=()
  for pid in "${pids[@]}"; do
    if [[ " $* " == *" $pid "* ]]; then
      kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true
    else keep+=("$pid"); fi
  done
  pids=("${keep[@]}")
}

measure_game() {
  local name=$1 to=$2; shift 2
  local before after start end quiet busy tcp cpu="-"
  before=$(cpu_ns "$@"); start=$(date +%s%N)
  quiet=$(game_ping "$to")
  after=$(cpu_ns "$@"); end=$(date +%s%N)
  [ $# -gt 0 ] && cpu=$(awk -v a="$after" -v b="$before" -v s="$start" -v e="$end" \
    'BEGIN { printf "%.2f", 100 * (a - b) / (e - s) }')
  local first=${#pids[@]}
  busy_loops
  local loops=("${pids[@]:$first}")
  busy=$(game_ping "$to")
  stop_busy_loops "${loops[@]}"
  iperf_json "$to" -t $((GAME_PINGS * 16 / 1000 + 3)) >/dev/null &
  local transfer=$!
  sleep 1
  tcp=$(game_ping "$to")
  wait "$transfer" 2>/dev/null || true
  echo "$name game: quiet $quiet, busy $busy, beside tcp $tcp (p50 p99 max ms), cpu $cpu% during quiet" >&2
  game_results+=("$name $quiet $busy $tcp $cpu")
}

print_game_table() {
  [ ${#game_results[@]} -gt 0 ] || return 0
  printf '%s\n' "${game_results[@]}" | python3 -c '
import sys
rows = [line.split() for line in sys.stdin if line.strip()]
established = {"wireguard-go", "openvpn-tap", "tinc-switch"}
def num(v):
    try: return float(v)
    except ValueError: return None
heads = ["quiet p50", "quiet p99", "quiet max", "busy p50", "busy p99", "busy max",
         "tcp p50", "tcp p99", "tcp max", "CPU % quiet"]
best = {}
for i in range(1, 11):
    vals = [num(r[i]) for r in rows if r[0] in established and num(r[i]) is not None]
    best[i] = min(vals) if vals else None
print("| game, 60 Hz pings (ms) | " + " | ".join(heads) + " |")
print("|---|" + "---|" * len(heads))
for r in rows:
    cells = []
    for i in range(1, 11):
        v = num(r[i])
        if v is None: cells.append("-"); continue
        text = "%.3f" % v if i < 10 else "%.2f" % v
        if best[i]: text += " (x%.2f)" % (v / best[i])
        cells.append(text)
    print("| " + r[0] + " | " + " | ".join(cells) + " |")
print()
'
}

# ---- room of 8: eight members on one bridge -----------------------------
# Every member sends 120-byte UDP datagrams at 60 Hz to each of the seven
# others for 20 s; each member's CPU, and the p99 and loss of the datagrams'
# one-way delivery (one clock: the namespaces share the kernel's).
ROOM_MEMBERS=8
ROOM_SECONDS=20
ROOM_RATE=60
ROOM_PAYLOAD=120
room_results=()

room_ns_of() { echo "$tag-r$1"; }

make_room() {
  local hub="$tag-hub" n ns
  ip netns add "$hub"; room_ns+=("$hub")
  ip -n "$hub" link add br0 type bridge
  ip -n "$hub" link set br0 up
  for n in $(seq 0 $((ROOM_MEMBERS - 1))); do
    ns=$(room_ns_of "$n")
    ip netns add "$ns"; room_ns+=("$ns")
    ip -n "$ns" link set lo up
    ip -n "$ns" link add veth0 type veth peer name "p$n" netns "$hub"
    ip -n "$hub" link set "p$n" master br0 up
    ip -n "$ns" addr add "192.168.212.$((n + 1))/24" dev veth0
    ip -n "$ns" link set veth0 up
  done
}

cat_room_traffic() {
  cat <<'PY'
import socket, struct, sys, time, select
me, peers, seconds, rate, size = sys.argv[1], sys.argv[2].split(","), float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((me, 47000))
s.setblocking(False)
delays, sent, tick = [], 0, 1.0 / rate
start = time.monotonic()
next_at = start
while True:
    now = time.monotonic()
    if now - start >= seconds + 1.0: break
    if now >= next_at and now - start < seconds:
        stamp = struct.pack("!q", time.monotonic_ns()).ljust(size, b"g")
        for p in peers:
            try: s.sendto(stamp, (p, 47000)); sent += 1
            except OSError: pass
        next_at += tick
    r, _, _ = select.select([s], [], [], max(0.0, min(next_at - time.monotonic(), 0.05)))
    while r:
        try: data, _ = s.recvfrom(2048)
        except BlockingIOError: break
        delays.append((time.monotonic_ns() - struct.unpack("!q", data[:8])[0]) / 1e6)
delays.sort()
p99 = delays[min(len(delays) - 1, int(0.99 * len(delays)))] if delays else float("nan")
print("%d %d %.3f" % (sent, len(delays), p99))
PY
}

# Runs the traffic between the members' overlay addresses (`$1`, one per
# member, comma separated) and records the room's row for `name`; the rest
# are each member's process ids, in member order.
measure_room() {
  local name=$1 addresses=$2; shift 2
  local -a addr=(${addresses//,/ }) member_pids=("$@") outs=() before=()
  local n others
  local script="$work/room.py"
  cat_room_traffic >"$script"
  for n in $(seq 0 $((ROOM_MEMBERS - 1))); do before[$n]=$(cpu_ns "${member_pids[$n]}"); done
  local start end
  start=$(date +%s%N)
  for n in $(seq 0 $((ROOM_MEMBERS - 1))); do
    others=$(printf '%s\n' "${addr[@]}" | grep -vx "${addr[$n]}" | paste -sd,)
    ip netns exec "$(room_ns_of "$n")" python3 "$script" "${addr[$n]}" "$others" "$ROOM_SECONDS" "$ROOM_RATE" \
      "$ROOM_PAYLOAD" >"$work/room-$n.out" 2>&1 &
    outs+=("$!")
  done
  for n in "${outs[@]}"; do wait "$n" || true; done
  end=$(date +%s%N)
  local cpus=() sent=0 got=0 p99s=()
  for n in $(seq 0 $((ROOM_MEMBERS - 1))); do
    cpus+=("$(awk -v a="$(cpu_ns "${member_pids[$n]}")" -v b="${before[$n]}" -v s="$start" -v e="$end" \
      'BEGIN { printf "%.2f", 100 * (a - b) / (e - s) }')")
    read -r s_n g_n p_n <"$work/room-$n.out" || { s_n=0; g_n=0; p_n=nan; }
    sent=$((sent + s_n)); got=$((got + g_n)); p99s+=("$p_n")
  done
  local loss
  loss=$(awk -v s="$sent" -v g="$got" 'BEGIN { if (s) printf "%.3f", 100 * (s - g) / s; else print "-" }')
  echo "$name room of $ROOM_MEMBERS: cpu per member ${cpus[*]} %, p99 per member ${p99s[*]} ms, loss $loss%" >&2
  room_results+=("$name|${cpus[*]}|${p99s[*]}|$loss")
}

room_tinc() {
  local d="$work/room-tinc" n m
  for n in $(seq 0 $((ROOM_MEMBERS - 1))); do
    mkdir -p "$d/$n/hosts"
    {
      printf 'Name = m%s\nMode = switch\nInterface = kvroom0\nDeviceType = tap\nAddressFamily = ipv4\n' "$n"
      for m in $(seq 0 $((ROOM_MEMBERS - 1))); do [ "$m" = "$n" ] || printf 'ConnectTo = m%s\n' "$m"; done
    } >"$d/$n/tinc.conf"
    printf 'Address = 192.168.212.%s\nPort = 655\n' "$((n + 1))" >"$d/$n/hosts/m$n"
    printf '#!/bin/sh\nip link set "$INTERFACE" up\nip addr add 10.201.6.%s/24 dev "$INTERFACE"\n' "$((n + 1))" >"$d/$n/tinc-up"
    chmod +x "$d/$n/tinc-up"
    tincd -c "$d/$n" -K 2048 </dev/null >/dev/null 2>&1
  done
  for n in $(seq 0 $((ROOM_MEMBERS - 1))); do
    for m in $(seq 0 $((ROOM_MEMBERS - 1))); do [ "$m" = "$n" ] || cp "$d/$m/hosts/m$m" "$d/$n/hosts/"; done
  done
  local member_pids=() addresses=()
  for n in $(seq 0 $((ROOM_MEMBERS - 1))); do
    start_in "$(room_ns_of "$n")" tincd -c "$d/$n" -D --pidfile "$d/$n/pid" >/dev/null 2>&1
    member_pids+=("${pids[-1]}")
    addresses+=("10.201.6.$((n + 1))")
  done
  room_wait_mesh "${addresses[@]}" || echo "tinc room: not every member answered a ping" >&2
  measure_room tinc-switch "$(IFS=,; echo "${addresses[*]}")" "${member_pids[@]}"
  stop_started
}

# Every member answers a ping from the first, within READY_SECONDS.
room_wait_mesh() {
  local first=$1 to
  for to in "${@:2}"; do
    local ok=0
    for _ in $(seq $((READY_SECONDS * 2))); do
      ip netns exec "$(room_ns_of 0)" ping -c 1 -W 0.5 -q "$to" >/dev/null 2>&1 && { ok=1; break; }
      sleep 0.5
    done
    [ "$ok" = 1 ] || return 1
  done
  # A last look from every member to every other: the mesh stands.
  sleep 1
}

room_service() {
  local d="$work/room-svc" n m
  mkdir -p "$d"
  local -a guid mac ip pipe hold member_pids addresses noise cert
  for n in $(seq 0 $((ROOM_MEMBERS - 1))); do
    local ns; ns=$(room_ns_of "$n")
    guid[$n]=$(printf '{4B565252-0000-4000-8000-%012X}' $(( $$ * 8 + n )))
    mac[$n]=$(printf '02:4b:56:d0:00:%02x' $((n + 1)))
    ip[$n]=10.201.7.$((n + 1))
    ip -n "$ns" tuntap add dev kvroom0 mode tap
    ip -n "$ns" link set kvroom0 address "${mac[$n]}" alias "${guid[$n]}"
    ip netns exec "$ns" sh -c 'echo 1 > /proc/sys/net/ipv6/conf/kvroom0/disable_ipv6'
    ip -n "$ns" link set kvroom0 up
    pipe[$n]="korvitane-bench-room-$$-$n"
    mkfifo "$d/$n.stdin"
    local fd
    exec {fd}<>"$d/$n.stdin"
    hold[$n]=$fd
  done
  for n in $(seq 0 $((ROOM_MEMBERS - 1))); do
    # No service may hold a writing end of another's standard input.
    (
      for m in $(seq 0 $((ROOM_MEMBERS - 1))); do eval "exec ${hold[$m]}>&-"; done
      exec ip netns exec "$(room_ns_of "$n")" "$networkd" --console --pipe "${pipe[$n]}" --state "$d/$n.state.json" \
        <"$d/$n.stdin" >"$d/service-$n.log" 2>&1
    ) &
    pids+=("$!"); member_pids+=("$!")
  done
  local ok=1
  for n in $(seq 0 $((ROOM_MEMBERS - 1))); do
    local served=0
    for _ in $(seq $((READY_SECONDS * 5))); do
      service_ipc "${pipe[$n]}" status >/dev/null 2>&1 && { served=1; break; }
      sleep 0.2
    done
    [ "$served" = 1 ] || { echo "room: service $n does not answer" >&2; ok=0; break; }
  done
  if [ "$ok" = 1 ]; then
    for n in $(seq 0 $((ROOM_MEMBERS - 1))); do
      local reply
      if ! reply=$(service_prepare "${pipe[$n]}" "$d/$n.prepare.json" "bench-room-$$" 10.201.7.0 \
          "${ip[$n]}" "${mac[$n]}" "${guid[$n]}" 2>&1); then
        echo "room: prepare $n refused: $reply" >&2; ok=0; break
      fi
      noise[$n]=$(json_value noise_public_key <<<"$reply")
      cert[$n]=$(json_value certificate_fingerprint <<<"$reply")
    done
  fi
  if [ "$ok" = 1 ]; then
    for n in $(seq 0 $((ROOM_MEMBERS - 1))); do
      local peers=""
      for m in $(seq 0 $((ROOM_MEMBERS - 1))); do
        [ "$m" = "$n" ] && continue
        [ -n "$peers" ] && peers+=","
        peers+="{\"user_id\": \"user-$m\", \"device_id\": \"device\", \"peer_id\": $((m + 1)), \"virtual_ip\": \"${ip[$m]}\",
          \"virtual_mac\": \"${mac[$m]}\", \"noise_public_key\": \"${noise[$m]}\",
          \"certificate_fingerprint\": \"${cert[$m]}\", \"address\": \"192.168.212.$((m + 1)):40020\"}"
      done
      cat >"$d/$n.connect.json" <<PLAN
{"session_id": $$, "epoch": 1, "local_peer_id": $((n + 1)), "bind": "192.168.212.$((n + 1)):40020", "stun_servers": [],
 "relay": null, "peers": [$peers]}
PLAN
      local reply
      if ! reply=$(service_ipc "${pipe[$n]}" connect "$d/$n.connect.json" 2>&1); then
        echo "room: connect $n refused: $reply" >&2; ok=0; break
      fi
    done
  fi
  if [ "$ok" = 1 ]; then
    room_wait_mesh "${ip[@]}" || echo "korvitane room: not every member answered a ping" >&2
    measure_room korvitane-service "$(IFS=,; echo "${ip[*]}")" "${member_pids[@]}"
  else
    room_results+=("korvitane-service|-|-|-")
  fi
  for n in $(seq 0 $((ROOM_MEMBERS - 1))); do
    service_ipc "${pipe[$n]}" disconnect >/dev/null 2>&1 || true
    local fd=${hold[$n]}
    exec {fd}>&-
  done
  for pid in "${member_pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  stop_started
  if [ -n "${KEEP_LOGS:-}" ]; then cp "$d"/service-* "$KEEP_LOGS"/ 2>/dev/null || true; fi
}

print_room_table() {
  [ ${#room_results[@]} -gt 0 ] || return 0
  echo "| room of $ROOM_MEMBERS, ${ROOM_RATE} Hz x $((ROOM_MEMBERS - 1)) | CPU % per member | one-way p99 ms per member | loss % |"
  echo "|---|---|---|---|"
  local row
  for row in "${room_results[@]}"; do
    IFS='|' read -r name cpus p99s loss <<<"$row"
    echo "| $name | $cpus | $p99s | $loss |"
  done
  echo
}

run_room() {
  make_room
  room_tinc
  room_service
}

results=()
# One overlay is up between the namespaces: measure it through `to`.
measure() {
  local name=$1 to=$2; shift 2
  local cpu="-" rtt tcp udp
  if ! wait_ready "$to"; then
    echo "$name: no ping got through within ${READY_SECONDS}s" >&2
    results+=("$name - - - - -")
    return
  fi
  if [[ " $runs " == *" clean "* ]]; then
    [ $# -gt 0 ] && cpu=$(idle_cpu 2 "$@")
    rtt=$(measure_ping "$to")
    [ -n "$rtt" ] || rtt="- -"
    tcp=$(measure_tcp "$to")
    udp=$(measure_udp "$to")
    [ -n "${GAME-1}" ] && measure_game "$name" "$to" "$@"
    echo "$name: rtt avg/min $rtt ms, tcp $tcp Mbit/s, udp $udp/s, idle cpu $cpu%" >&2
    results+=("$name $rtt $tcp $udp $cpu")
  fi
  [[ " $runs " == *" lossy "* ]] && measure_lossy "$name" "$to"
  [[ " $runs " == *" outage "* ]] && measure_outage "$name" "$to"
  return 0
}

# The lossy and outage runs drop what reaches each namespace over the veth
# pair: `what` is an nftables match, empty to drop nothing. A batch of
# datagrams sent in one call would cross the pair as one packet and meet the
# rule once, lost or kept whole; while a rule is in place the pair cuts every
# batch into its datagrams first, as a lossy network loses them one by one.
underlay_drop() {
  local what=$1 ns segs=65535
  [ -n "$what" ] && segs=1
  for ns in "$ns_a" "$ns_b"; do
    ip netns exec "$ns" nft delete table inet kvbdrop 2>/dev/null || true
    ip -n "$ns" link set veth0 gso_max_segs "$segs"
    [ -n "$what" ] || continue
    ip netns exec "$ns" nft -f - <<NFT
table inet kvbdrop {
  chain input { type filter hook input priority -10; iifname "veth0" $what drop; }
}
NFT
  done
}

LOSS_PERCENT=5
LOSSY_PINGS=250
LOSSY_PING_INTERVAL=0.1
LOSSY_TCP_SECONDS=15
OUTAGE_SECONDS=1
OUTAGE_AFTER=3
OUTAGE_TCP_SECONDS=8
OUTAGE_PING_INTERVAL=0.01

# Pings with their arrival stamps (ping -D) from `start` to `end` (seconds
# since the epoch): "answered longest-silence-s", the silence counted from the
# start and to the end too.
ping_silence() {
  python3 -c 'import re,sys
start, end = float(sys.argv[1]), float(sys.argv[2])
seen = set(); stamps = []
for line in sys.stdin:
    m = re.match(r"\[(\d+\.\d+)\].*icmp_seq=(\d+)", line)
    if m and m.group(2) not in seen:
        seen.add(m.group(2)); stamps.append(float(m.group(1)))
edges = [start] + sorted(stamps) + [end]
print(len(seen), "%.2f" % max(b - a for a, b in zip(edges, edges[1:])))' "$@"
}

lossy_results=()
# 5% of the underlay's UDP datagrams dropped each way: pings every 100 ms
# throughout and a TCP transfer beside them.
measure_lossy() {
  local name=$1 to=$2 tcp pinged start
  underlay_drop "meta l4proto udp numgen random mod 100 < $LOSS_PERCENT"
  start=$(date +%s.%N)
  in_a ping -D -n -c "$LOSSY_PINGS" -i "$LOSSY_PING_INTERVAL" -W 2 "$to" >"$work/lossy-ping" 2>/dev/null &
  local pinger=$!
  pids+=("$pinger")
  tcp=$(measure_tcp_for "$to" "$LOSSY_TCP_SECONDS")
  wait "$pinger" 2>/dev/null || true
  underlay_drop ""
  pinged=$(ping_silence "$start" "$(awk -v s="$start" -v n="$LOSSY_PINGS" -v i="$LOSSY_PING_INTERVAL" \
    'BEGIN { printf "%.3f", s + n * i }')" <"$work/lossy-ping")
  echo "$name lossy: pings answered / longest silence s $pinged, tcp $tcp Mbit/s" >&2
  lossy_results+=("$name $pinged $tcp")
}

outage_results=()
# Every datagram either way dropped for OUTAGE_SECONDS in the middle of a
# TCP transfer, with pings every 10 ms: how long after the network is back
# the first ping is answered, and the first tenth of a second (as the TCP
# receiver counts them) that carried data again.
measure_outage() {
  local name=$1 to=$2 start lifted json
  start=$(date +%s.%N)
  in_a ping -D -n -i "$OUTAGE_PING_INTERVAL" -w $((OUTAGE_TCP_SECONDS + 1)) "$to" >"$work/outage-ping" 2>/dev/null &
  local pinger=$!
  pids+=("$pinger")
  (
    sleep "$((OUTAGE_AFTER + 1))"
    date +%s.%N >"$work/outage-started"
    underlay_drop "meta nfproto ipv4"
    sleep "$OUTAGE_SECONDS"
    underlay_drop ""
    date +%s.%N >"$work/outage-lifted"
  ) &
  local dropper=$!
  json=$(IPERF_SERVER_ARGS="-J -i 0.1" iperf_json "$to" -t "$OUTAGE_TCP_SECONDS" --get-server-output)
  local tcp_start
  tcp_start=$(cat "$work/iperf-started")
  wait "$dropper" 2>/dev/null || true
  wait "$pinger" 2>/dev/null || true
  lifted=$(cat "$work/outage-lifted" 2>/dev/null || echo 0)
  local back
  back=$(python3 -c 'import json,re,sys
lifted, tcp_start, began = float(sys.argv[1]), float(sys.argv[2]), float(sys.argv[5])
ping = "-"
for line in open(sys.argv[3]):
    m = re.match(r"\[(\d+\.\d+)\].*icmp_seq=", line)
    if m and float(m.group(1)) > lifted:
        ping = "%.2f" % (float(m.group(1)) - lifted); break
tcp = "-"
try:
    intervals = [i["sum"] for i in json.loads(sys.argv[4])["server_output_json"]["intervals"]]
    # The tenths of a second the server saw: the first empty one after the
    # outage began, then the first after that with data again.
    silent = next(k for k, s in enumerate(intervals) if tcp_start + s["start"] >= began and s["bytes"] == 0)
    again = next(s for s in intervals[silent:] if s["bytes"] > 0)
    tcp = "%.2f" % max(0.0, tcp_start + again["start"] - lifted)
except Exception: pass
print(ping, tcp)' "$lifted" "$tcp_start" "$work/outage-ping" "$json" "$(cat "$work/outage-started" 2>/dev/null || echo 0)")
  echo "$name outage: ping back / tcp back s after the network $back" >&2
  outage_results+=("$name $back")
}

run_veth() {
  measure veth "$under_b"
}

run_wireguard() {
  local d="$work/wg"
  # The control sockets live in one folder for every namespace: names of this run only.
  local wa="wg$$a" wb="wg$$b"
  mkdir -p "$d"
  (umask 077; wg genkey >"$d/a.key"; wg genkey >"$d/b.key")
  wg pubkey <"$d/a.key" >"$d/a.pub"
  wg pubkey <"$d/b.key" >"$d/b.pub"
  WG_PROCESS_FOREGROUND=1 start_in "$ns_a" wireguard-go "$wa"
  local pa=${pids[-1]}
  WG_PROCESS_FOREGROUND=1 start_in "$ns_b" wireguard-go "$wb"
  local pb=${pids[-1]}
  for _ in $(seq 30); do
    in_a ip link show "$wa" >/dev/null 2>&1 && in_b ip link show "$wb" >/dev/null 2>&1 && break
    sleep 0.1
  done
  in_a wg set "$wa" private-key "$d/a.key" listen-port 51820 \
    peer "$(cat "$d/b.pub")" allowed-ips 10.201.1.2/32 endpoint "$under_b:51820"
  in_b wg set "$wb" private-key "$d/b.key" listen-port 51820 \
    peer "$(cat "$d/a.pub")" allowed-ips 10.201.1.1/32 endpoint "$under_a:51820"
  in_a ip addr add 10.201.1.1/24 dev "$wa"
  in_b ip addr add 10.201.1.2/24 dev "$wb"
  in_a ip link set "$wa" up
  in_b ip link set "$wb" up
  measure wireguard-go 10.201.1.2 "$pa" "$pb"
  stop_started
}

run_openvpn() {
  local d="$work/ovpn"
  mkdir -p "$d"
  openvpn --genkey secret "$d/static.key" >/dev/null 2>&1
  local common=(--dev kvovpn0 --dev-type tap --proto udp --secret "$d/static.key"
                --cipher AES-256-CBC --auth SHA256 --verb 0)
  start_in "$ns_a" openvpn "${common[@]}" --log "$d/a.log" --local "$under_a" --lport 1194 --remote "$under_b" --rport 1194 \
    --ifconfig 10.201.2.1 255.255.255.0
  local pa=${pids[-1]}
  start_in "$ns_b" openvpn "${common[@]}" --log "$d/b.log" --local "$under_b" --lport 1194 --remote "$under_a" --rport 1194 \
    --ifconfig 10.201.2.2 255.255.255.0
  local pb=${pids[-1]}
  measure openvpn-tap 10.201.2.2 "$pa" "$pb"
  stop_started
}

run_tinc() {
  local d="$work/tinc" n
  for n in a b; do
    mkdir -p "$d/$n/hosts"
    local other=b addr=$under_a overlay=10.201.3.1
    [ "$n" = b ] && other=a addr=$under_b overlay=10.201.3.2
    printf 'Name = %s\nMode = switch\nConnectTo = %s\nInterface = kvtinc0\nDeviceType = tap\nAddressFamily = ipv4\n' \
      "$n" "$other" >"$d/$n/tinc.conf"
    printf 'Address = %s\nPort = 655\n' "$addr" >"$d/$n/hosts/$n"
    printf '#!/bin/sh\nip link set "$INTERFACE" up\nip addr add %s/24 dev "$INTERFACE"\n' "$overlay" >"$d/$n/tinc-up"
    chmod +x "$d/$n/tinc-up"
    tincd -c "$d/$n" -K 2048 </dev/null >/dev/null 2>&1
  done
  cp "$d/a/hosts/a" "$d/b/hosts/a"
  cp "$d/b/hosts/b" "$d/a/hosts/b"
  start_in "$ns_a" tincd -c "$d/a" -D --pidfile "$d/a/pid" >/dev/null 2>&1
  local pa=${pids[-1]}
  start_in "$ns_b" tincd -c "$d/b" -D --pidfile "$d/b/pid" >/dev/null 2>&1
  local pb=${pids[-1]}
  measure tinc-switch 10.201.3.2 "$pa" "$pb"
  stop_started
}

# A persistent TAP in each namespace, named for the check tool's adapter
# discovery by its alias, with the overlay address on it.
add_tap() {
  local ns=$1 mac=$2 guid=$3 address=$4
  ip -n "$ns" tuntap add dev kvtap0 mode tap
  ip -n "$ns" link set kvtap0 address "$mac" alias "$guid"
  ip netns exec "$ns" sh -c 'echo 1 > /proc/sys/net/ipv6/conf/kvtap0/disable_ipv6'
  ip -n "$ns" addr add "$address/24" dev kvtap0
  ip -n "$ns" link set kvtap0 up
}

netcheck_value() {
  awk -F': ' -v key="$1" '$1 ~ "^" key { print $2; exit }'
}

# The tests' relay in A's namespace, serving until its input ends; sets
# relay_at and relay_cert.
start_relay() {
  local d=$1
  od -An -tx1 -N32 /dev/urandom | tr -d ' \n' >"$d/relay-secret"
  rm -f "$d/relay-in"
  mkfifo "$d/relay-in"
  # Held open both ways, so that neither open waits for the other end.
  exec {relay_in}<>"$d/relay-in"
  # Its input named on the command itself: a job started with & reads
  # /dev/null otherwise, and the relay would end at once.
  ip netns exec "$ns_a" "$relay" serve --bind "$under_a" --secret-file "$d/relay-secret" <"$d/relay-in" \
    >"$d/relay.log" 2>&1 &
  pids+=("$!")
  for _ in $(seq 100); do grep -q '^certificate ' "$d/relay.log" && break; sleep 0.1; done
  relay_at=$(awk '/^endpoint / { print $2 }' "$d/relay.log")
  relay_cert=$(awk '/^certificate / { print $2 }' "$d/relay.log")
}

# The check tool's tap between the namespaces; as korvitane-tap-relay both
# members also join the tests' relay and are forced onto it.
run_korvitane_tap() {
  local name=${1:-korvitane-tap}
  local d="$work/kv"
  mkdir -p "$d"
  local guid_a guid_b mac_a=02:4b:56:b0:00:01 mac_b=02:4b:56:b0:00:02
  guid_a=$(printf '{4B565442-0000-4000-8000-%012X}' $(( $$ * 2 )))
  guid_b=$(printf '{4B565442-0000-4000-8000-%012X}' $(( $$ * 2 + 1 )))
  add_tap "$ns_a" "$mac_a" "$guid_a" 10.201.4.1
  add_tap "$ns_b" "$mac_b" "$guid_b" 10.201.4.2
  local show_a show_b
  show_a=$(HOME="$d" in_a "$netcheck" tap --adapter "$guid_a" --identity bencha --dry-run)
  show_b=$(HOME="$d" in_b "$netcheck" tap --adapter "$guid_b" --identity benchb --dry-run)
  local fp_a fp_b nk_a nk_b
  fp_a=$(netcheck_value "this cert" <<<"$show_a"); nk_a=$(netcheck_value "this noise key" <<<"$show_a")
  fp_b=$(netcheck_value "this cert" <<<"$show_b"); nk_b=$(netcheck_value "this noise key" <<<"$show_b")
  local via_a=() via_b=()
  if [ "$name" = korvitane-tap-relay ]; then
    start_relay "$d"
    local session=4242 tok_a tok_b
    tok_a=$("$relay" token --secret-file "$d/relay-secret" --certificate "$fp_a" --room 1 --session "$session" \
      --peer 1 --epoch 1)
    tok_b=$("$relay" token --secret-file "$d/relay-secret" --certificate "$fp_b" --room 1 --session "$session" \
      --peer 2 --epoch 1)
    via_a=(--relay "$relay_at" --relay-cert "$relay_cert" --relay-token "$tok_a" --relay-session "$session" --force relay)
    via_b=(--relay "$relay_at" --relay-cert "$relay_cert" --relay-token "$tok_b" --relay-session "$session" --force relay)
  fi
  # Line-buffered, so the status lines (with the drop counters) reach the log
  # although the run is stopped from outside.
  HOME="$d" start_in "$ns_a" stdbuf -oL "$netcheck" tap --adapter "$guid_a" --identity bencha --seconds "$OVERLAY_SECONDS" \
    --bind "$under_a:40001" --peer "$under_b:40002" --peer-mac "$mac_b" --local-id 1 --peer-id 2 \
    --fingerprint "$fp_b" --noise-key "$nk_b" "${via_a[@]}" >"$d/a.log" 2>&1
  local pa=${pids[-1]}
  HOME="$d" start_in "$ns_b" stdbuf -oL "$netcheck" tap --adapter "$guid_b" --identity benchb --seconds "$OVERLAY_SECONDS" \
    --bind "$under_b:40002" --peer "$under_a:40001" --peer-mac "$mac_a" --local-id 2 --peer-id 1 \
    --fingerprint "$fp_a" --noise-key "$nk_a" "${via_b[@]}" >"$d/b.log" 2>&1
  local pb=${pids[-1]}
  measure "$name" 10.201.4.2 "$pa" "$pb"
  [ "$name" = korvitane-tap-relay ] && exec {relay_in}>&-
  stop_started
  if [ -n "${KEEP_LOGS:-}" ]; then cp "$d/a.log" "$d/b.log" "$d"/relay.log "$KEEP_LOGS"/ 2>/dev/null || true; fi
  ip -n "$ns_a" link del kvtap0 2>/dev/null || true
  ip -n "$ns_b" link del kvtap0 2>/dev/null || true
}

# One member's answer from its service, through the check tool; the reply
# (JSON) on stdout, or nothing and the reason on stderr.
service_ipc() {
  local pipe=$1 action=$2 plan=${3:-}
  local args=(ipc --pipe "$pipe" --action "$action")
  [ -n "$plan" ] && args+=(--plan "$plan")
  "$netcheck" "${args[@]}"
}

# A service's prepare for Warcraft III on a /24 room subnet, its plan kept in
# `file`: service_prepare PIPE FILE ROOM SUBNET ADDRESS MAC GUID.
service_prepare() {
  local pipe=$1 file=$2
  cat >"$file" <<PLAN
{"room_id": "$3", "overlay_address": "$5", "virtual_mac": "$6",
 "subnet": "$4", "prefix_len": 24, "mtu": 1500, "mode": "auto",
 "game_profile_id": "warcraft_3", "game_install_dir": "C:\\\\Games\\\\Warcraft III", "helper_dirs": [],
 "adapter": {"guid": "$7", "alias": null, "provisioned_by_us": false}}
PLAN
  service_ipc "$pipe" prepare "$file"
}

json_value() {
  python3 -c 'import json,sys
v = json.load(sys.stdin)
for k in sys.argv[1:]: v = v[k]
print(v if not isinstance(v, bool) else str(v).lower())' "$@"
}

# Two services, each a console run in its namespace on its own pipe and
# scratch state, prepared and connected only through `korvitane-netcheck ipc`,
# as the room's client drives them.
run_korvitane_service() {
  local d="$work/svc" n
  mkdir -p "$d"
  local -A guid mac ip pipe hold
  guid[a]=$(printf '{4B565353-0000-4000-8000-%012X}' $(( $$ * 2 )))
  guid[b]=$(printf '{4B565353-0000-4000-8000-%012X}' $(( $$ * 2 + 1 )))
  mac[a]=02:4b:56:c0:00:01; mac[b]=02:4b:56:c0:00:02
  ip[a]=10.201.5.1; ip[b]=10.201.5.2
  local svc_pids=() fd
  for n in a b; do
    local ns=$ns_a; [ "$n" = b ] && ns=$ns_b
    ip -n "$ns" tuntap add dev kvsvc0 mode tap
    ip -n "$ns" link set kvsvc0 address "${mac[$n]}" alias "${guid[$n]}"
    ip netns exec "$ns" sh -c 'echo 1 > /proc/sys/net/ipv6/conf/kvsvc0/disable_ipv6'
    ip -n "$ns" link set kvsvc0 up
    pipe[$n]="korvitane-bench-$$-$n"
    mkfifo "$d/$n.stdin"
    exec {fd}<>"$d/$n.stdin"
    hold[$n]=$fd
  done
  # A console run stops at the end of its standard input: a FIFO this script
  # holds open, closed to stop it. No service may inherit a writing end, or
  # that one would never see the end. (An asynchronous command's standard
  # input is /dev/null unless redirected on that very command.)
  local fa=${hold[a]} fb=${hold[b]}
  for n in a b; do
    local ns=$ns_a; [ "$n" = b ] && ns=$ns_b
    ip netns exec "$ns" "$networkd" --console --pipe "${pipe[$n]}" --state "$d/$n.state.json" \
      <"$d/$n.stdin" >"$d/service-$n.log" 2>&1 {fa}>&- {fb}>&- &
    pids+=("$!")
    svc_pids+=("$!")
  done
  local ok=1
  local i=0
  for n in a b; do
    local served=0
    for _ in $(seq $((READY_SECONDS * 5))); do
      kill -0 "${svc_pids[$i]}" 2>/dev/null || break
      service_ipc "${pipe[$n]}" status >/dev/null 2>&1 && { served=1; break; }
      sleep 0.2
    done
    [ "$served" = 1 ] || { echo "korvitane-service: service $n does not answer: $(cat "$d/service-$n.log")" >&2; ok=0; }
    i=$((i + 1))
  done
  local -A noise cert
  if [ "$ok" = 1 ]; then
    for n in a b; do
      local reply
      if ! reply=$(service_prepare "${pipe[$n]}" "$d/$n.prepare.json" "bench-$$" 10.201.5.0 \
          "${ip[$n]}" "${mac[$n]}" "${guid[$n]}" 2>&1); then
        echo "korvitane-service: prepare $n refused: $reply" >&2; ok=0; break
      fi
      noise[$n]=$(json_value noise_public_key <<<"$reply")
      cert[$n]=$(json_value certificate_fingerprint <<<"$reply")
    done
  fi
  if [ "$ok" = 1 ]; then
    # b listens (it is given no address for a); a dials b.
    local self other bind address
    for self in b a; do
      other=a; [ "$self" = a ] && other=b
      local id_self=1 id_other=2; [ "$self" = b ] && id_self=2 id_other=1
      bind=$under_a; [ "$self" = b ] && bind=$under_b
      address=null; [ "$self" = a ] && address="\"$under_b:40012\""
      cat >"$d/$self.connect.json" <<PLAN
{"session_id": $$, "epoch": 1, "local_peer_id": $id_self, "bind": "$bind:40012", "stun_servers": [], "relay": null,
 "peers": [{"user_id": "user-$other", "device_id": "device", "peer_id": $id_other, "virtual_ip": "${ip[$other]}",
            "virtual_mac": "${mac[$other]}", "noise_public_key": "${noise[$other]}",
            "certificate_fingerprint": "${cert[$other]}", "address": $address}]}
PLAN
      local reply
      if ! reply=$(service_ipc "${pipe[$self]}" connect "$d/$self.connect.json" 2>&1); then
        echo "korvitane-service: connect $self refused: $reply" >&2; ok=0; break
      fi
    done
  fi
  if [ "$ok" = 1 ]; then
    measure korvitane-service "${ip[b]}" "${svc_pids[@]}"
  else
    results+=("korvitane-service - - - - -")
  fi
  for n in a b; do
    [ "$ok" = 1 ] && service_ipc "${pipe[$n]}" status >"$d/service-$n.status.json" 2>/dev/null || true
    service_ipc "${pipe[$n]}" disconnect >/dev/null 2>&1 || true
    fd=${hold[$n]}
    exec {fd}>&-
  done
  for pid in "${svc_pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  stop_started
  if [ -n "${KEEP_LOGS:-}" ]; then cp "$d"/service-* "$KEEP_LOGS"/ 2>/dev/null || true; fi
  ip -n "$ns_a" link del kvsvc0 2>/dev/null || true
  ip -n "$ns_b" link del kvsvc0 2>/dev/null || true
}

for overlay in $overlays; do
  case $overlay in
    veth) run_veth ;;
    wireguard-go) run_wireguard ;;
    openvpn-tap) run_openvpn ;;
    tinc-switch) run_tinc ;;
    korvitane-tap) run_korvitane_tap ;;
    korvitane-tap-relay) run_korvitane_tap korvitane-tap-relay ;;
    korvitane-service) run_korvitane_service ;;
    *) echo "unknown overlay $overlay" >&2; exit 2 ;;
  esac
done

[ -n "${ROOM-1}" ] && run_room
print_room_table
print_game_table

# The table: every figure with its ratio to the best of the established
# overlays (lowest RTT, highest throughput).
[ ${#results[@]} -eq 0 ] || printf '%s\n' "${results[@]}" | python3 -c '
import sys
rows = [line.split() for line in sys.stdin if line.strip()]
established = {"wireguard-go", "openvpn-tap", "tinc-switch"}
def num(v):
    try: return float(v)
    except ValueError: return None
cols = [(1, min, "RTT avg ms"), (2, min, "RTT min ms"), (3, max, "TCP Mbit/s"), (4, max, "UDP 100 B delivered/s"), (5, min, "idle CPU % of a core")]
best = {}
for i, pick, _ in cols:
    vals = [num(r[i]) for r in rows if r[0] in established and num(r[i]) is not None]
    best[i] = pick(vals) if vals else None
print("| overlay | " + " | ".join(h for _, _, h in cols) + " |")
print("|---|" + "---|" * len(cols))
for r in rows:
    cells = []
    for i, _, _ in cols:
        v = num(r[i])
        if v is None: cells.append("-"); continue
        text = ("%.2f" % v) if i <= 2 else ("%.2f" % v if i == 5 else "{:,.0f}".format(v))
        # Idle CPU has an absolute goal; a ratio to near nothing says little.
        if best[i] and i != 5: text += " (x%.2f)" % (v / best[i])
        cells.append(text)
    print("| " + r[0] + " | " + " | ".join(cells) + " |")
print()
print("ratios: to the best established overlay in this run (lowest RTT, highest TCP and UDP)")
'

# The lossy and outage tables, beside the best established overlay's figures.
loss_tables() {
  [ ${#lossy_results[@]} -gt 0 ] || [ ${#outage_results[@]} -gt 0 ] || return 0
  {
    printf 'lossy %s\n' "${lossy_results[@]}"
    printf 'outage %s\n' "${outage_results[@]}"
  } | python3 -c '
import sys
established = {"wireguard-go", "openvpn-tap", "tinc-switch"}
def num(v):
    try: return float(v)
    except ValueError: return None
rows = {"lossy": [], "outage": []}
for line in sys.stdin:
    f = line.split()
    if len(f) > 1: rows[f[0]].append(f[1:])
def table(title, rs, cols):
    if not rs: return
    print(); print(title)
    print("| overlay | " + " | ".join(h for _, _, h in cols) + " |")
    print("|---|" + "---|" * len(cols))
    for r in rs:
        cells = []
        for i, pick, _ in cols:
            v = num(r[i]) if i < len(r) else None
            if v is None: cells.append("-"); continue
            vals = [num(o[i]) for o in rs if o[0] in established and i < len(o) and num(o[i]) is not None]
            best = pick(vals) if vals else None
            text = "{:,.2f}".format(v) if v != int(v) or i == 2 else "{:,.0f}".format(v)
            if best: text += " (x%.2f)" % (v / best)
            cells.append(text)
        print("| " + r[0] + " | " + " | ".join(cells) + " |")
table("5% of UDP datagrams dropped each way: pings every 100 ms, TCP beside them", rows["lossy"],
      [(1, max, "pings answered of %s" % sys.argv[1]), (2, min, "longest silence s"), (3, max, "TCP Mbit/s")])
table("%s s outage in a transfer: time from the network back to" % sys.argv[2], rows["outage"],
      [(1, min, "a ping answered s"), (2, min, "TCP data s")])
' "$LOSSY_PINGS" "$OUTAGE_SECONDS"
}
loss_tables
