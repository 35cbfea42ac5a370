#!/usr/bin/env bash
# A room of three members on this machine, driven as the product's window
# drives it. Each member is a network namespace with a persistent TAP device
# and one `korvitane-networkd --console`; a bridge in a namespace of its own
# stands for the internet between them, and the test relay sits on it too.
# Every step goes through `korvitane-netcheck ipc`, with the plans the window
# would send. Whatever happens, everything the demo made is taken down again.
#
#   scripts/demo-room.sh [BUILD_DIR]      (root; without it, the self-test only)
#
# The last line begins with "room:" and sums the run up, or names the step
# that failed and the member's own words for it.
set -uo pipefail

build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
helper=$here/demo-room.py
networkd=$build/networkd/korvitane-networkd
netcheck=$build/netcheck/korvitane-netcheck
relay=$build/relay/korvitane-test-relay

members=(1 2 3)
room_id=room-demo
room_number=32
session_id=32
epoch=1
relay_ip=10.200.0.10
broadcast=10.66.255.255
game_port=6112
tap=kvtap
# Every wait is bounded; the two switches wait longest.
serve_limit=15
ready_limit=15
switch_limit=20
exit_limit=10

say() {
  check_stop
  printf '   %-24s %s\n' "$1" "$2"
}
heading() {
  check_stop
  printf '\n== %s\n' "$1"
}

if [ "$(id -u)" -ne 0 ]; then
  echo "A room needs root (TAP devices and network namespaces): running the check tool's self-test only."
  "$netcheck" self-test --seconds 4
  exit $?
fi

for program in "$networkd" "$netcheck" "$relay"; do
  if [ ! -x "$program" ]; then
    echo "room: not run: $program is not built (make demo builds it)"
    exit 1
  fi
done
if [ ! -c /dev/net/tun ]; then
  echo "room: not run: needs /dev/net/tun for its TAP devices"
  exit 1
fi
for tool in ip nft ping python3 mkfifo; do
  if ! command -v "$tool" >/dev/null; then
    echo "room: not run: needs $tool (scripts/setup.sh demo installs it)"
    exit 1
  fi
done

tag=kvdemo$$
net_ns=$tag-net
relay_ns=$tag-relay
ns_of() { echo "$tag-m$1"; }
pipe_of() { echo "korvitane-demo-$$-$1"; }
mac_of() { printf '02:4b:00:00:20:%02x' "$1"; }
guid_of() { printf '{20200000-0000-4000-8000-0000000000%02x}' "$1"; }
wire_of() { echo "10.200.0.$1"; }
room_ip_of() { echo "10.66.0.$1"; }

work=$(mktemp -d /tmp/korvitane-demo.XXXXXX)
declare -A service_pid service_in
relay_pid=
relay_in=
helpers=()
story_shell=
made_ns=()
step="setting up"
failure=
finished=
declare -A shown

py() { python3 "$helper" "$@"; }
now_us() { echo "${EPOCHREALTIME/./}"; }
seconds_since() { awk -v a="$1" -v b="$(now_us)" 'BEGIN { printf "%.1f", (b - a) / 1e6 }'; }

# A helper that has ended and been waited for: its id may be reused.
forget_helper() {
  local kept=() pid
  for pid in "${helpers[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  helpers=("${kept[@]}")
}

stop_helpers() {
  local pid
  for pid in "${helpers[@]}"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  helpers=()
}

# Stops the demo: the clean-up, then the summary line. Never called from a
# subshell, which would clean up for itself alone.
fail() {
  if [ "$BASHPID" != "$story_shell" ]; then
    echo "$*" >&2
    exit 1
  fi
  failure="$step: $*"
  finish 1
}

# Runs a command; its own error text ends the demo.
run() {
  local out
  if ! out=$("$@" 2>&1); then fail "$(basename "$1") ${*:2}: ${out:-failed}"; fi
}

alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }

# The last lines of a file as one line: a member's own words for a failure.
last_words() { tail -n "${2:-3}" "$1" 2>/dev/null | tr -s '\n\t' '  ' | sed 's/ *$//'; }

# Starts a command in the background, its input from $1 and its output to
# $2, without the write ends this shell holds of the runs' standard input:
# a run sees the end of its input only once no process holds its write end.
spawn() {
  local in=$1 out=$2 fd
  shift 2
  (
    for fd in "${service_in[@]}" $relay_in; do exec {fd}>&-; done
    exec "$@" <"$in" >"$out" 2>&1
  ) &
  spawned=$!
}

# "2", "2 and 3", "1, 2 and 3".
words() {
  local all=("$@") n=$#
  if [ "$n" -le 1 ]; then echo "$*"; return; fi
  local head="${all[*]:0:n-1}"
  echo "${head// /, } and ${all[n-1]}"
}

over() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a > b) }'; }

# Waits at most $2 seconds for the child $1 to end; its exit code in
# $ended, "killed" once it had to be killed. (A subshell cannot wait for
# this shell's children, so nothing here runs in one.)
end_child() {
  local pid=$1 limit=$2 tries=0
  while alive "$pid" && [ $tries -lt $((limit * 10)) ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  if alive "$pid"; then
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    ended=killed
    return
  fi
  wait "$pid" 2>/dev/null
  ended=$?
}

# Closing a console run's standard input is how it is told to stop.
stop_service() {
  local i=$1 fd=${service_in[$1]:-}
  ended=
  [ -n "$fd" ] || return 0
  exec {fd}>&-
  unset "service_in[$i]"
  end_child "${service_pid[$i]}" "$exit_limit"
}

stop_relay() {
  local fd=$relay_in
  [ -n "$fd" ] || return 0
  exec {fd}>&-
  relay_in=
  end_child "$relay_pid" "$exit_limit"
}

ours() { ip netns list 2>/dev/null | awk -v tag="$tag-" 'index($1, tag) == 1 { print $1 }'; }

# Everything the demo made goes, whatever state it is in.
clean_up() {
  local i ns left
  stop_helpers
  for i in "${members[@]}"; do stop_service "$i"; done
  stop_relay
  for i in "${members[@]}"; do
    ip -n "$(ns_of "$i")" link del "$tap" 2>/dev/null
    rm -f "/run/korvitane/$(pipe_of "$i")" "/run/korvitane/$(pipe_of "$i").status"
  done
  # Every namespace carrying this run's tag is its own, noted or not.
  for ns in "${made_ns[@]}" $(ours); do ip netns del "$ns" 2>/dev/null; done
  left=$(ours | xargs)
  rm -rf "$work"
  if [ -n "$left" ]; then
    [ -n "$failure" ] || failure="clean-up: namespaces left: $left"
    return
  fi
  say "namespaces and devices" "removed (${#made_ns[@]} namespaces with their bridge, links and TAP devices)"
}

finish() {
  local code=$1
  # The clean-up runs to its end: it is bounded, and output that can no
  # longer be written must not stop it.
  trap '' TERM HUP PIPE
  trap - EXIT
  [ -n "$finished" ] && exit "$code"
  finished=yes
  heading "Clean-up"
  clean_up
  if [ -n "$failure" ]; then
    echo "room: FAILED at $failure"
    [ "$code" -eq 0 ] && code=1
  else
    echo "room: ${#members[@]} members ready, pings answered (1400 bytes too), broadcast seen by both others," \
      "switched to the relay in ${shown[to_relay]} s and back to direct in ${shown[to_direct]} s, nothing left"
  fi
  exit "$code"
}

# A Ctrl-C is taken by the shell that started the story (see the end), which
# leaves this file; the story looks for it between its steps and in its waits.
stop_file() { echo "$work/stop"; }
check_stop() {
  if [ -z "$finished" ] && [ -e "$(stop_file)" ]; then interrupted; fi
}
nap() {
  check_stop
  sleep "$1"
}

# shellcheck disable=SC2317  # run by the traps alone
interrupted() {
  failure=${failure:-"$step: interrupted"}
  finish 130
}

# shellcheck disable=SC2317
stopped_unexpectedly() {
  failure=${failure:-"$step: the demo stopped unexpectedly"}
  finish 1
}

# ---- the service and its pipe ----

# A call through the check tool; the reply in $work/ACTION-ID.reply.
ipc() {
  local i=$1 action=$2 plan=${3:-} out=$work/$2-$1.reply
  local args=(ipc --pipe "$(pipe_of "$i")" --action "$action")
  [ -n "$plan" ] && args+=(--plan "$plan")
  "$netcheck" "${args[@]}" >"$out" 2>"$out.err"
}

ipc_or_fail() {
  ipc "$@" || fail "$(py error "$work/$2-$1.reply" "$work/$2-$1.reply.err")"
}

start_service() {
  local i=$1 fd tries=0
  mkfifo "$work/in-$i"
  spawn "$work/in-$i" "$work/service-$i.log" ip netns exec "$(ns_of "$i")" "$networkd" --console \
    --pipe "$(pipe_of "$i")" --state "$work/record-$i.json"
  service_pid[$i]=$spawned
  exec {fd}>"$work/in-$i"
  service_in[$i]=$fd
  until ipc "$i" status; do
    if ! alive "${service_pid[$i]}" || [ $tries -ge $((serve_limit * 10)) ]; then
      fail "member $i did not serve its pipe: $(last_words "$work/service-$i.log")"
    fi
    nap 0.1
    tries=$((tries + 1))
  done
}

# Ping's own count and average: "3 of 3 answered, 0.8 ms on average".
ping_text() {
  awk '/packets transmitted/ { sent = $1; got = $4 }
       /^rtt/ { split($4, t, "/"); avg = t[2] }
       END { printf "%d of %d answered", got, sent; if (got) printf ", %.1f ms on average", avg }' "$1"
}

ping_member() {
  local from=$1 to=$2 label=$3 out=$work/ping-$1-$2.txt
  shift 3
  if ! ip netns exec "$(ns_of "$from")" ping -q -c 3 -i 0.2 -W 2 "$@" "$(room_ip_of "$to")" >"$out" 2>&1; then
    fail "ping $from -> $to: $(ping_text "$out"): $(grep -v '^$' "$out" | tail -n 1)"
  fi
  say "$label" "$(ping_text "$out")"
}

path_kind() {
  ipc "$1" status && py get "$work/status-$1.reply" path.kind
}

# Waits until members 1 and 2 show the path $1 as active; the slower
# member's time in shown[$2].
wait_for_path() {
  local want=$1 key=$2 start i kind
  declare -A done_at=()
  start=$(now_us)
  while [ ${#done_at[@]} -lt 2 ]; do
    for i in 1 2; do
      [ -n "${done_at[$i]:-}" ] && continue
      kind=$(path_kind "$i")
      if [[ $kind == *"(active $want"* ]]; then
        done_at[$i]=$(seconds_since "$start")
        say "member $i path" "$want after ${done_at[$i]} s: $kind"
      fi
    done
    if [ ${#done_at[@]} -lt 2 ] && over "$(seconds_since "$start")" "$switch_limit"; then
      for i in 1 2; do
        [ -n "${done_at[$i]:-}" ] || fail "member $i not on the $want path after $switch_limit s: $(path_kind "$i")"
      done
    fi
    nap 0.2
  done
  shown[$key]=$(printf '%s\n' "${done_at[@]}" | sort -n | tail -n 1)
}

# The story runs in the background and ignores SIGINT, and so do the
# services it starts: a Ctrl-C reaches the whole process group, and a shell
# lets it go when the command it waits for takes it as its own end (ping
# does), or breaks its own parsing when a trap runs in the middle of a
# command substitution. The shell that started the story takes the Ctrl-C
# and leaves the stop file; the story stops at its next step or wait. A
# signal sent to the story itself still ends it through the traps, and the
# clean-up runs whichever way it ends.
story() {
  story_shell=$BASHPID
  trap '' INT
  trap interrupted TERM HUP PIPE
  trap stopped_unexpectedly EXIT

  # ---- 1: the internet and the members ----

  step="the internet"
  heading "1. The internet, the test relay and three members"
  run ip netns add "$net_ns"
  made_ns+=("$net_ns")
  run ip -n "$net_ns" link add br0 type bridge
  run ip -n "$net_ns" link set br0 up
  say "the internet" "bridge br0 in namespace $net_ns, 10.200.0.0/24"

  # One namespace on the bridge, its end of the wire named "wan".
  wire() {
    local ns=$1 link=$2 address=$3
    run ip netns add "$ns"
    made_ns+=("$ns")
    run ip -n "$ns" link set lo up
    run ip -n "$net_ns" link add "$link" type veth peer name wan netns "$ns"
    run ip -n "$net_ns" link set "$link" master br0 up
    run ip -n "$ns" addr add "$address/24" dev wan
    run ip -n "$ns" link set wan up
  }

  step="the test relay"
  wire "$relay_ns" relay "$relay_ip"
  od -An -tx1 -N32 /dev/urandom | tr -d ' \n' >"$work/relay-secret"
  mkfifo "$work/relay-in"
  spawn "$work/relay-in" "$work/relay.log" ip netns exec "$relay_ns" "$relay" serve --bind "$relay_ip" \
    --secret-file "$work/relay-secret"
  relay_pid=$spawned
  exec {relay_in}>"$work/relay-in"
  for _ in $(seq 100); do
    grep -q '^certificate ' "$work/relay.log" && break
    alive "$relay_pid" || break
    nap 0.1
  done
  relay_endpoint=$(awk '/^endpoint / { print $2 }' "$work/relay.log")
  relay_certificate=$(awk '/^certificate / { print $2 }' "$work/relay.log")
  [ -n "$relay_certificate" ] || fail "the test relay did not start: $(last_words "$work/relay.log")"
  say "test relay" "$relay_endpoint in namespace $relay_ns, certificate ${relay_certificate:0:16}..."

  for i in "${members[@]}"; do
    step="member $i's machine"
    ns=$(ns_of "$i")
    wire "$ns" "m$i" "$(wire_of "$i")"
    # The adapter a member uses is the TAP device whose alias is its GUID.
    run ip -n "$ns" tuntap add dev "$tap" mode tap
    run ip -n "$ns" link set "$tap" address "$(mac_of "$i")" alias "$(guid_of "$i")"
    # No IPv6 chatter of the kernel's own in the counters, where there is IPv6.
    if [ -d /proc/sys/net/ipv6 ]; then run ip netns exec "$ns" sysctl -qw "net.ipv6.conf.$tap.disable_ipv6=1"; fi
    run ip -n "$ns" link set "$tap" up
    start_service "$i"
    say "member $i" "namespace $ns, wire $(wire_of "$i"), TAP $tap $(mac_of "$i") alias $(guid_of "$i")"
    say "" "korvitane-networkd --console serving pipe $(pipe_of "$i")"
  done

  # ---- 2: prepare and connect ----

  heading "2. Prepare for Warcraft III, then connect with the others' keys"
  for i in "${members[@]}"; do
    step="prepare of member $i"
    ipc_or_fail "$i" prepare "$(py prepare-plan "$i" "$room_id" "$work")"
    reply=$work/prepare-$i.reply
    [ "$(py get "$reply" ready_to_connect)" = True ] ||
      fail "member $i is not ready to connect: $(py get "$reply" notes)"
    say "member $i prepared" "$(py get "$reply" adapter.address)/16 on $tap, $(py get "$reply" policy.summary)"
    say "" "noise key $(py get "$reply" noise_public_key | cut -c1-16)..., certificate $(py get "$reply" certificate_fingerprint | cut -c1-16)..."
    # The relay's admission token for this member, as the product's server signs one.
    "$relay" token --secret-file "$work/relay-secret" --certificate "$(py get "$reply" certificate_fingerprint)" \
      --room "$room_number" --session "$session_id" --peer "$i" --epoch "$epoch" >"$work/token-$i" 2>&1 ||
      fail "no relay token for member $i: $(last_words "$work/token-$i")"
  done

  # Of two members only the lower id dials, so the plans give each member the
  # addresses of the higher ids alone; those that only wait connect first.
  connect_started=$(now_us)
  for i in 3 2 1; do
    step="connect of member $i"
    ipc_or_fail "$i" connect "$(py connect-plan "$i" "$(IFS=,; echo "${members[*]}")" "$work" \
      "$relay_endpoint" "$relay_certificate")"
    dials=() waits=()
    for j in "${members[@]}"; do
      if [ "$j" -gt "$i" ]; then dials+=("$j"); elif [ "$j" -lt "$i" ]; then waits+=("$j"); fi
    done
    what=
    [ ${#dials[@]} -gt 0 ] && what="dials $(words "${dials[@]}")"
    [ ${#waits[@]} -gt 0 ] && what="${what:+$what, }waits for $(words "${waits[@]}")"
    say "member $i connected" "$what (relay $relay_endpoint as fallback)"
  done

  step="the room getting ready"
  for i in "${members[@]}"; do
    tries=0
    until ipc "$i" status && [ "$(py get "$work/status-$i.reply" ready)" = True ] &&
          py status "$work/status-$i.reply" | grep -q "$(( ${#members[@]} - 1 )) of $(( ${#members[@]} - 1 )) members"; do
      [ $tries -ge $((ready_limit * 10)) ] && fail "member $i not ready after $ready_limit s: $(py status "$work/status-$i.reply")"
      nap 0.1
      tries=$((tries + 1))
    done
    cp "$work/status-$i.reply" "$work/before-$i.reply"
  done
  say "room ready" "after $(seconds_since "$connect_started") s"

  # ---- 3: the room at work ----

  heading "3. One Ethernet segment"
  step="status"
  for i in "${members[@]}"; do
    ipc_or_fail "$i" status
    say "member $i status" "$(py status "$work/status-$i.reply")"
  done

  step="pings"
  ping_member 1 2 "ping 1 -> 2"
  ping_member 1 3 "ping 1 -> 3"
  ping_member 2 3 "ping 2 -> 3"
  ipc_or_fail 1 status && cp "$work/status-1.reply" "$work/big-before-1.reply"
  ipc_or_fail 3 status && cp "$work/status-3.reply" "$work/big-before-3.reply"
  ping_member 1 3 "1400-byte ping 1 -> 3" -s 1400 -M dont
  ipc_or_fail 1 status
  ipc_or_fail 3 status
  sent=$(py counters "$work/status-1.reply" "$work/big-before-1.reply" | grep -o 'fragments sent +[0-9]*')
  received=$(py counters "$work/status-3.reply" "$work/big-before-3.reply" | grep -o 'fragments received +[0-9]*')
  say "" "in fragments: member 1 sent ${sent#fragments sent +}, member 3 received ${received#fragments received +}"

  step="the game's broadcast"
  for i in 2 3; do
    spawn /dev/null "$work/heard-$i" ip netns exec "$(ns_of "$i")" python3 "$helper" listen "$game_port" 5 \
      "$work/listening-$i"
    helpers+=("$spawned")
  done
  for _ in $(seq 50); do
    [ -e "$work/listening-2" ] && [ -e "$work/listening-3" ] && break
    nap 0.1
  done
  run ip netns exec "$(ns_of 1)" python3 "$helper" search "$broadcast" "$game_port" 3
  say "game search from 1" "UDP broadcast to $broadcast:$game_port"
  for i in 2 3; do
    listener=${helpers[0]}
    wait "$listener"
    heard=$?
    forget_helper "$listener"
    [ "$heard" -eq 0 ] || fail "member $i did not see the broadcast: $(last_words "$work/heard-$i")"
    say "seen by member $i" "$(cat "$work/heard-$i")"
  done

  step="counters"
  for i in "${members[@]}"; do
    ipc_or_fail "$i" status
    say "member $i counters" "$(py counters "$work/status-$i.reply" "$work/before-$i.reply")"
  done

  # ---- 4: the relay ----

  heading "4. No direct path between 1 and 2: the relay"
  step="blocking the direct path"
  for i in 1 2; do say "member $i path" "$(path_kind "$i")"; done
  run ip netns exec "$net_ns" nft -f - <<EOF
table bridge kvdemo {
  chain forward {
    type filter hook forward priority 0; policy accept;
    ip saddr $(wire_of 1) ip daddr $(wire_of 2) drop
    ip saddr $(wire_of 2) ip daddr $(wire_of 1) drop
  }
}
EOF
  say "direct path 1 <-> 2" "blocked: the bridge drops $(wire_of 1) <-> $(wire_of 2) (nftables)"
  # The game keeps talking meanwhile, as it would.
  spawn /dev/null "$work/ping-flow.txt" ip netns exec "$(ns_of 1)" ping -i 0.2 -W 1 "$(room_ip_of 2)"
  flow=$spawned
  helpers+=("$flow")

  step="the switch to the relay"
  wait_for_path relay to_relay
  ping_member 1 2 "ping 1 -> 2 (relay)"
  ping_member 1 3 "ping 1 -> 3"

  step="the way back to direct"
  run ip netns exec "$net_ns" nft delete table bridge kvdemo
  say "direct path 1 <-> 2" "open again"
  wait_for_path direct to_direct
  # Ping sums up what it sent when interrupted.
  kill -INT "$flow" 2>/dev/null
  end_child "$flow" "$exit_limit"
  forget_helper "$flow"
  say "pings meanwhile" "$(ping_text "$work/ping-flow.txt")"
  ping_member 1 2 "ping 1 -> 2 (direct)"

  # ---- 5: disconnect, stop, nothing left ----

  heading "5. Disconnect and stop: nothing left"
  for i in "${members[@]}"; do
    step="disconnect of member $i"
    ipc_or_fail "$i" disconnect
    say "member $i disconnected" "phase $(py get "$work/disconnect-$i.reply" phase)"
  done
  for i in "${members[@]}"; do
    step="stop of member $i"
    ns=$(ns_of "$i")
    stop_service "$i"
    [ "$ended" = 0 ] || fail "member $i ended with $ended: $(last_words "$work/service-$i.log")"
    addresses=$(ip -n "$ns" -4 -o addr show dev "$tap" | awk '{ print $4 }' | xargs)
    [ -z "$addresses" ] || fail "member $i still has the room address $addresses"
    ! ip netns exec "$ns" nft list table inet korvitane >/dev/null 2>&1 || fail "member $i still has its rule table"
    py record-empty "$work/record-$i.json" || fail "member $i's record is not empty: $(last_words "$work/record-$i.json" 20)"
    say "member $i stopped" "exit 0; no room address, no rule table, empty record"
  done
  step="stop of the test relay"
  stop_relay
  say "test relay" "stopped: $(tail -n 1 "$work/relay.log")"

  step="clean-up"
  finish 0
}

story &
story_pid=$!
# shellcheck disable=SC2317
stop_story() { : >"$work/stop" 2>/dev/null; }
trap stop_story INT TERM HUP
# A wait that a signal cut short is taken up again.
while :; do
  wait "$story_pid"
  status=$?
  if [ $status -eq 127 ] || ! alive "$story_pid"; then break; fi
done
exit "$status"
