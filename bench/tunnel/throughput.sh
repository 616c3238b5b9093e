#!/usr/bin/env bash
# Tunnel throughput: our data path against wireguard-go, measured in one run.
#
# Two throwaway network namespaces joined by a veth pair carry a WireGuard
# tunnel (10.78.0.1 <-> 10.78.0.2, MTU 1420). Three pairings, trials
# alternating so that drift of the machine hits all alike:
#   ref    wireguard-go <-> wireguard-go
#   mixed  ours (client side) <-> wireguard-go (exit node)
#   ours   ours <-> ours
# Each trial starts both engines fresh FIRST_PINGS times and measures the
# first ping (it carries the handshake) each time, then the median RTT of PINGS pings, one TCP stream for
# DURATION seconds each way (with the CPU each engine used and UDP
# receive-buffer drops), iperf3 UDP a->b at UDP_RATE offered (loss and
# delivered rate), and the peak RSS of each engine process.
# Prints the medians, CPU per Gbit/s, the ratios to ref, and the single-core
# ChaCha20-Poly1305 rate of `openssl speed` as the ceiling of the cipher work.
# TOLLGATE_TUN_OFFLOADS=off in the environment runs our engine without TUN
# offloads.
#
# Needs root, iproute2, wireguard-go, wireguard-tools, iperf3, openssl, jq,
# util-linux, and the built driver (ninja -C build tunnel_driver).
# Not part of the test suite's pass/fail. Nothing outside the two namespaces
# is configured; everything it started is stopped by PID on exit.
#
#   bench/tunnel/throughput.sh [path/to/tunnel_driver]
#   REPS=5 DURATION=20 bench/tunnel/throughput.sh
#   knobs: REPS (3), DURATION (10), PAIRINGS, PINGS (100), PING_INTERVAL (0.02),
#          UDP_RATE (500M, empty: skip), UDP_DURATION (5),
#          FIRST_PINGS (5: fresh engines, hence handshakes, per trial for the first ping),
#          TRACE (0; 1: tcpdump times each first ping's stages, needs tcpdump)
set -u -o pipefail
cd "$(dirname "$0")/../.."

: "${REPS:=3}" "${DURATION:=10}" "${PAIRINGS:=ref mixed ours}"
: "${PINGS:=100}" "${PING_INTERVAL:=0.02}" "${UDP_RATE=500M}" "${UDP_DURATION:=5}"
: "${FIRST_PINGS:=5}" "${TRACE:=0}"
DRIVER=${1:-${TUNNEL_DRIVER:-build/tests/tunnel/tunnel_driver}}
NS_A=qvb-$$-a NS_B=qvb-$$-b
WIRE_A=10.77.0.1 WIRE_B=10.77.0.2 TUN_A=10.78.0.1 TUN_B=10.78.0.2
PORT_A=51821 PORT_B=51820 MTU=1420 IPERF_PORT=5201
CLK_TCK=$(getconf CLK_TCK)

log() { printf '[%(%H:%M:%S)T] %s\n' -1 "$*" >&2; }
die() { log "FATAL: $*"; exit 1; }

[[ $EUID -eq 0 ]] || die "run as root"
for t in ip wg wireguard-go iperf3 openssl jq nsenter taskset flock; do
  command -v "$t" >/dev/null || die "missing $t"
done
[[ $TRACE != 1 ]] || command -v tcpdump >/dev/null || die "missing tcpdump (TRACE=1)"
[[ -x $DRIVER ]] || die "no driver at $DRIVER (ninja -C build tunnel_driver)"
DRIVER=$(readlink -f "$DRIVER")

exec 9>/run/qv-tunnel-bench.lock
flock -n 9 || die "another run holds /run/qv-tunnel-bench.lock"

WORK=$(mktemp -d /tmp/qv-tunnel-bench.XXXXXX)
PIDS=()
cleanup() {
  local rc=$? pid
  trap - EXIT INT TERM
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  for ns in "$NS_A" "$NS_B"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  rm -rf "$WORK"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

forget() { local keep=() p; for p in "${PIDS[@]}"; do [[ $p == "$1" ]] || keep+=("$p"); done; PIDS=("${keep[@]}"); }
stop_pid() {
  kill -TERM "$1" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  forget "$1"
}

# ---------------------------------------------------------------- the wire

ip netns add "$NS_A" && ip netns add "$NS_B" || die "ip netns add"
ip -n "$NS_A" link add va type veth peer name vb netns "$NS_B" || die "veth"
for ns in "$NS_A" "$NS_B"; do
  ip -n "$ns" link set lo up
  # No IPv6 inside: the link-local chatter of a fresh interface would start
  # the handshake before the first ping does.
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
done
# The receive-buffer limits every engine's socket gets unless it asks for
# more (wireguard-go does not); a child namespace here can read, not set them.
RMEM_SAID=$(ip netns exec "$NS_B" sysctl -n net.core.rmem_default net.core.rmem_max | paste -sd/)
ip -n "$NS_A" addr add "$WIRE_A/24" dev va && ip -n "$NS_A" link set va up
ip -n "$NS_B" addr add "$WIRE_B/24" dev vb && ip -n "$NS_B" link set vb up
ip netns exec "$NS_A" ping -n -q -c 1 -W 3 "$WIRE_B" >/dev/null || die "veth ping failed"

ip netns exec "$NS_B" iperf3 -s -p "$IPERF_PORT" >"$WORK/iperf3-server.log" 2>&1 9>&- &
PIDS+=($!)
for _ in $(seq 50); do
  ip netns exec "$NS_B" ss -ltnH "sport = :$IPERF_PORT" | grep -q . && break
  sleep 0.1
done

umask 077
for side in A B; do
  wg genkey >"$WORK/$side.key"
  wg pubkey <"$WORK/$side.key" >"$WORK/$side.pub"
done
umask 022

profile() { # side -> our profile for that side
  if [[ $1 == A ]]; then
    printf '[Interface]\nAddress = %s/24\nPrivateKey = %s\nMTU = %s\nListenPort = %s\n\n[Peer]\nPublicKey = %s\nEndpoint = %s:%s\nAllowedIPs = %s/32\n' \
      "$TUN_A" "$(cat "$WORK/A.key")" "$MTU" "$PORT_A" "$(cat "$WORK/B.pub")" "$WIRE_B" "$PORT_B" "$TUN_B"
  else
    printf '[Interface]\nAddress = %s/24\nPrivateKey = %s\nMTU = %s\nListenPort = %s\n\n[Peer]\nPublicKey = %s\nEndpoint = %s:%s\nAllowedIPs = %s/32\n' \
      "$TUN_B" "$(cat "$WORK/B.key")" "$MTU" "$PORT_B" "$(cat "$WORK/A.pub")" "$WIRE_A" "$PORT_A" "$TUN_A"
  fi
}
nsof() { [[ $1 == A ]] && echo "$NS_A" || echo "$NS_B"; }

declare -A EPID
start_ours() { # side
  local ns out="$WORK/ours-$1.out"
  ns=$(nsof "$1")
  profile "$1" >"$WORK/$1.conf"
  TOLLGATE_LOG=warn ip netns exec "$ns" "$DRIVER" up "$WORK/$1.conf" >"$out" 2>&1 9>&- &
  EPID[$1]=$!
  PIDS+=($!)
  for _ in $(seq 200); do
    grep -q '^ready' "$out" && return 0
    kill -0 "${EPID[$1]}" 2>/dev/null || break
    sleep 0.025
  done
  die "our engine on $1 did not come up: $(cat "$out")"
}
start_wggo() { # side
  local ns pid
  ns=$(nsof "$1")
  ip netns exec "$ns" sh -c 'mount -t tmpfs -o size=1m,mode=0755 qvwg /run || exit 97
    export LOG_LEVEL=error; exec wireguard-go -f wg0' >"$WORK/wggo-$1.out" 2>&1 9>&- &
  pid=$!
  EPID[$1]=$pid
  PIDS+=("$pid")
  for _ in $(seq 200); do
    nsenter -t "$pid" -m -n wg show wg0 >/dev/null 2>&1 && break
    kill -0 "$pid" 2>/dev/null || die "wireguard-go on $1 exited: $(cat "$WORK/wggo-$1.out")"
    sleep 0.025
  done
  if [[ $1 == A ]]; then
    nsenter -t "$pid" -m -n wg set wg0 private-key "$WORK/A.key" listen-port "$PORT_A" \
      peer "$(cat "$WORK/B.pub")" allowed-ips "$TUN_B/32" endpoint "$WIRE_B:$PORT_B" || die "wg set A"
    ip -n "$ns" addr add "$TUN_A/24" dev wg0
  else
    nsenter -t "$pid" -m -n wg set wg0 private-key "$WORK/B.key" listen-port "$PORT_B" \
      peer "$(cat "$WORK/A.pub")" allowed-ips "$TUN_A/32" endpoint "$WIRE_A:$PORT_A" || die "wg set B"
    ip -n "$ns" addr add "$TUN_B/24" dev wg0
  fi
  ip -n "$ns" link set wg0 mtu "$MTU" up
}
engines_down() { local s; for s in A B; do [[ -n ${EPID[$s]:-} ]] && stop_pid "${EPID[$s]}"; EPID[$s]=; done; }

cpu_ticks() { # pid -> utime+stime of all its threads
  local s; s=$(cat "/proc/$1/stat" 2>/dev/null) || { echo 0; return; }
  s=${s##*) }; local -a f=($s); echo $((f[11] + f[12]))
}
rcvbuf_errors() { # ns
  ip netns exec "$1" awk '/^Udp:/ { if (!h) { for (i = 1; i <= NF; i++) c[$i] = i; h = 1 } else print $c["RcvbufErrors"] }' /proc/net/snmp
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (!NR) { print ""; exit } print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

RES=$WORK/results.tsv
: >"$RES"
rec() { printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>"$RES"; }

iperf() { # pairing metric [-R]
  local pairing=$1 metric=$2; shift 2
  local json="$WORK/$pairing-$metric-$REP.json" a0 b0 a1 b1 t0 t1 da0 db0 da1 db1
  a0=$(cpu_ticks "${EPID[A]}"); b0=$(cpu_ticks "${EPID[B]}")
  da0=$(rcvbuf_errors "$NS_A"); db0=$(rcvbuf_errors "$NS_B")
  t0=${EPOCHREALTIME/./}
  ip netns exec "$NS_A" timeout $((DURATION + 30)) iperf3 -c "$TUN_B" -p "$IPERF_PORT" -t "$DURATION" -J \
    --connect-timeout 3000 "$@" >"$json" 2>"$json.err" 9>&-
  t1=${EPOCHREALTIME/./}
  a1=$(cpu_ticks "${EPID[A]}"); b1=$(cpu_ticks "${EPID[B]}")
  da1=$(rcvbuf_errors "$NS_A"); db1=$(rcvbuf_errors "$NS_B")
  local bps; bps=$(jq -r '.end.sum_received.bits_per_second // empty' "$json" 2>/dev/null)
  if [[ -z $bps ]]; then log "$pairing $metric: iperf3 failed: $(jq -r '.error // empty' "$json" 2>/dev/null)"; return; fi
  rec "$pairing" "${metric}_gbps" "$(awk -v b="$bps" 'BEGIN{printf "%.3f", b / 1e9}')"
  rec "$pairing" "${metric}_retr" "$(jq -r '.end.sum_sent.retransmits // 0' "$json")"
  local wall=$((t1 - t0))
  rec "$pairing" "${metric}_cpu_a" "$(awk -v d=$((a1 - a0)) -v hz="$CLK_TCK" -v w="$wall" 'BEGIN{printf "%.0f", d / hz / (w / 1e6) * 100}')"
  rec "$pairing" "${metric}_cpu_b" "$(awk -v d=$((b1 - b0)) -v hz="$CLK_TCK" -v w="$wall" 'BEGIN{printf "%.0f", d / hz / (w / 1e6) * 100}')"
  rec "$pairing" "${metric}_drops" $(((da1 - da0) + (db1 - db0)))
  # Cores of both engines together per Gbit/s carried.
  rec "$pairing" "${metric}_cpu_per_gbps" "$(awk -v a=$((a1 - a0)) -v b=$((b1 - b0)) -v hz="$CLK_TCK" -v w="$wall" -v bps="$bps" \
    'BEGIN{printf "%.2f", (a + b) / hz / (w / 1e6) / (bps / 1e9)}')"
}

first_ping() { # pairing: one ping on engines that have not shaken hands yet
  local out t tr=()
  if [[ $TRACE == 1 ]]; then
    ip netns exec "$NS_A" tcpdump -i va -n -tt -l udp >"$WORK/fp-va.txt" 2>"$WORK/fp-va.err" 9>&- &
    tr+=($!); PIDS+=($!)
    ip netns exec "$NS_A" tcpdump -i wg0 -n -tt -l icmp >"$WORK/fp-wg.txt" 2>"$WORK/fp-wg.err" 9>&- &
    tr+=($!); PIDS+=($!)
    for _ in $(seq 100); do grep -q listening "$WORK/fp-va.err" && grep -q listening "$WORK/fp-wg.err" && break; sleep 0.02; done
  fi
  out=$(ip netns exec "$NS_A" ping -n -c 1 -W 3 "$TUN_B" 2>&1 9>&-)
  t=$(sed -n 's/.*time=\([0-9.]*\).*/\1/p' <<<"$out" | head -1)
  if [[ -n $t ]]; then rec "$1" first_ping_ms "$t"; else log "$1: first ping failed"; fi
  if [[ $TRACE == 1 ]]; then
    sleep 0.2
    for p in "${tr[@]}"; do stop_pid "$p"; done
    # Stages seen from a: echo request on wg0 -> initiation out -> response in
    # -> first data out -> first data in -> echo reply on wg0 (ms).
    { awk '/echo request/ { print $1, "req" } /echo reply/ { print $1, "rep" }' "$WORK/fp-wg.txt"
      awk -v a="$WIRE_A" '{ out = index($3, a ".") == 1; n = $NF + 0
        if (out && n == 148) print $1, "init"; else if (!out && n == 92) print $1, "resp";
        else if (out && n > 32 && n != 148) print $1, "dout"; else if (!out && n > 32 && n != 92) print $1, "din" }' "$WORK/fp-va.txt"
    } | sort -g | awk -v p="$1" -v ping="${t:-0}" '!($2 in t) { t[$2] = $1 } END {
        if (!("req" in t) || !("init" in t) || !("resp" in t) || !("dout" in t) || !("din" in t) || !("rep" in t)) exit
        printf "%s\t%.3f\t%.3f\t%.3f\t%.3f\t%.3f\t%.3f\t%s\n", p, (t["init"] - t["req"]) * 1e3, (t["resp"] - t["init"]) * 1e3,
          (t["dout"] - t["resp"]) * 1e3, (t["din"] - t["dout"]) * 1e3, (t["rep"] - t["din"]) * 1e3,
          (t["rep"] - t["req"]) * 1e3, ping }' >>"$WORK/stages.tsv"
    [[ -n ${KEEP_TRACE:-} ]] && cat "$WORK/fp-va.txt" "$WORK/fp-wg.txt" >>"$KEEP_TRACE"
    rm -f "$WORK"/fp-*
  fi
}

pings() { # pairing: the median of PINGS pings (the first ping is taken before)
  local out t
  ip netns exec "$NS_A" ping -n -q -c 2 -i 0.2 -W 3 "$TUN_B" >/dev/null 2>&1 9>&- || log "$1: warm-up ping failed"
  out=$(ip netns exec "$NS_A" ping -n -c "$PINGS" -i "$PING_INTERVAL" -W 3 "$TUN_B" 2>&1 9>&-)
  t=$(sed -n 's/.*time=\([0-9.]*\).*/\1/p' <<<"$out" | median)
  [[ -n $t ]] && rec "$1" ping_ms "$t"
}

udp() { # pairing: UDP a->b at UDP_RATE offered
  [[ -n $UDP_RATE ]] || return 0
  local json="$WORK/$1-udp-$REP.json"
  ip netns exec "$NS_A" timeout $((UDP_DURATION + 30)) iperf3 -c "$TUN_B" -p "$IPERF_PORT" -u -b "$UDP_RATE" \
    -l 1392 -t "$UDP_DURATION" -J --connect-timeout 3000 >"$json" 2>"$json.err" 9>&-
  local loss bps
  loss=$(jq -r '.end.sum.lost_percent // empty' "$json" 2>/dev/null)
  bps=$(jq -r '.end.sum_received.bits_per_second // .end.sum.bits_per_second // empty' "$json" 2>/dev/null)
  if [[ -z $loss ]]; then log "$1 udp: iperf3 failed: $(jq -r '.error // empty' "$json" 2>/dev/null)"; return; fi
  rec "$1" udp_loss_pct "$(awk -v l="$loss" 'BEGIN{printf "%.2f", l}')"
  rec "$1" udp_mbps "$(awk -v b="$bps" 'BEGIN{printf "%.0f", b / 1e6}')"
}

peak_rss() { # pairing: VmHWM of each engine in MB
  local s kb
  for s in A B; do
    kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/${EPID[$s]}/status" 2>/dev/null)
    [[ -n $kb ]] && rec "$1" "rss_${s,,}_mb" "$(awk -v k="$kb" 'BEGIN{printf "%.1f", k / 1024}')"
  done
}

engines_up() { # pairing
  case $1 in
    ref) start_wggo B; start_wggo A ;;
    mixed) start_wggo B; start_ours A ;;
    ours) start_ours B; start_ours A ;;
  esac
}

trial() { # pairing
  local i
  # The first ping carries a handshake, so each needs fresh engines.
  for i in $(seq $((FIRST_PINGS - 1))); do
    engines_up "$1"; first_ping "$1"; engines_down
  done
  engines_up "$1"
  first_ping "$1"
  pings "$1"
  iperf "$1" fwd
  iperf "$1" rev -R
  udp "$1"
  peak_rss "$1"
  engines_down
}

LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
log "driver: $DRIVER; $REPS reps of ${DURATION}s per direction; pairings: $PAIRINGS"
for REP in $(seq "$REPS"); do
  for p in $PAIRINGS; do log "$p rep $REP"; trial "$p"; done
done

log "openssl speed (one core)"
OSSL=$(taskset -c 0 openssl speed -evp chacha20-poly1305 -bytes 1420 -seconds 3 2>/dev/null |
  awk '/^ChaCha20-Poly1305/ || /^chacha20-poly1305/ { v = $NF; sub(/k$/, "", v); print v * 1000 * 8 / 1e9 }')

# ---------------------------------------------------------------- summary

med() { awk -F'\t' -v p="$1" -v m="$2" '$1 == p && $2 == m { print $3 }' "$RES" | median; }
all() { awk -F'\t' -v p="$1" -v m="$2" '$1 == p && $2 == m { printf "%s%s", s, $3; s = " " }' "$RES"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b == 0) print "-"; else printf "%.2f", a / b }'; }

echo
echo "Tunnel throughput, one TCP stream, MTU $MTU, ${DURATION}s per direction, median of $REPS"
echo "($(nproc) CPUs shared by both engines, both iperf3 ends and the kernel; load average at start $LOAD_START, at end $(cut -d' ' -f1-3 /proc/loadavg))"
echo "(a = client side, b = exit node; engine CPU in % of one core, a/b; CPU/Gbit = cores of both engines per Gbit/s;"
echo " drops = UDP receive-buffer drops; our engine's TUN offloads: ${TOLLGATE_TUN_OFFLOADS:-on};"
echo " both namespaces, every pairing: net.core.rmem_default/rmem_max $RMEM_SAID bytes, unchanged)"
printf '%-31s %12s %12s %10s %10s %9s %9s %10s %10s\n' pairing 'a->b Gbit/s' 'b->a Gbit/s' 'CPU a->b' 'CPU b->a' \
  'CPU/Gbit' 'CPU/Gbit' 'drops a->b' 'drops b->a'
declare -A NAME=([ref]='wireguard-go <-> wireguard-go' [mixed]='ours <-> wireguard-go' [ours]='ours <-> ours')
for p in $PAIRINGS; do
  printf '%-31s %12s %12s %10s %10s %9s %9s %10s %10s\n' "${NAME[$p]}" \
    "$(med "$p" fwd_gbps)" "$(med "$p" rev_gbps)" "$(med "$p" fwd_cpu_a)/$(med "$p" fwd_cpu_b)" \
    "$(med "$p" rev_cpu_a)/$(med "$p" rev_cpu_b)" "$(med "$p" fwd_cpu_per_gbps)" "$(med "$p" rev_cpu_per_gbps)" \
    "$(med "$p" fwd_drops)" "$(med "$p" rev_drops)"
done
echo
echo "Latency (first ping: median of $((REPS * FIRST_PINGS)) fresh handshakes), UDP a->b at ${UDP_RATE:-(skipped)} offered (iperf3 -u -l 1392, ${UDP_DURATION}s), memory"
printf '%-31s %13s %13s %11s %13s %15s\n' pairing 'ping ms (med)' 'first ping ms' 'UDP loss %' 'UDP Mbit/s' 'peak RSS a/b MB'
for p in $PAIRINGS; do
  printf '%-31s %13s %13s %11s %13s %15s\n' "${NAME[$p]}" "$(med "$p" ping_ms)" "$(med "$p" first_ping_ms)" \
    "$(med "$p" udp_loss_pct)" "$(med "$p" udp_mbps)" "$(med "$p" rss_a_mb)/$(med "$p" rss_b_mb)"
done
echo
for p in $PAIRINGS; do
  echo "runs ${NAME[$p]}: a->b $(all "$p" fwd_gbps) | b->a $(all "$p" rev_gbps) | first ping $(all "$p" first_ping_ms)"
done
if [[ $TRACE == 1 && -s $WORK/stages.tsv ]]; then
  echo
  echo "first ping stages seen from a (tcpdump on a's wire and tunnel), ms, median of $((REPS * FIRST_PINGS)):"
  printf '%-31s %10s %10s %10s %10s %10s %10s %10s\n' pairing 'req->init' 'init->resp' 'resp->data' 'data->data' \
    'data->reply' 'req->reply' 'ping says'
  for p in $PAIRINGS; do
    printf '%-31s' "${NAME[$p]}"
    for c in 2 3 4 5 6 7 8; do printf ' %10s' "$(awk -F'\t' -v p="$p" -v c=$c '$1 == p { print $c }' "$WORK/stages.tsv" | median)"; done
    echo
  done
fi
echo
if [[ " $PAIRINGS " == *" ref "* ]]; then
  echo "ratios to wireguard-go <-> wireguard-go (throughput: higher is better; CPU/Gbit, ping, first ping, RSS: lower is better)"
  for p in $PAIRINGS; do
    [[ $p == ref ]] && continue
    printf '  %-29s a->b %s  b->a %s  CPU/Gbit %s/%s  ping %s  first ping %s  UDP delivered %s  peak RSS a %s b %s\n' \
      "${NAME[$p]}" "$(ratio "$(med "$p" fwd_gbps)" "$(med ref fwd_gbps)")" "$(ratio "$(med "$p" rev_gbps)" "$(med ref rev_gbps)")" \
      "$(ratio "$(med "$p" fwd_cpu_per_gbps)" "$(med ref fwd_cpu_per_gbps)")" "$(ratio "$(med "$p" rev_cpu_per_gbps)" "$(med ref rev_cpu_per_gbps)")" \
      "$(ratio "$(med "$p" ping_ms)" "$(med ref ping_ms)")" "$(ratio "$(med "$p" first_ping_ms)" "$(med ref first_ping_ms)")" \
      "$(ratio "$(med "$p" udp_mbps)" "$(med ref udp_mbps)")" \
      "$(ratio "$(med "$p" rss_a_mb)" "$(med ref rss_a_mb)")" "$(ratio "$(med "$p" rss_b_mb)" "$(med ref rss_b_mb)")"
  done
fi
echo "ceiling: openssl speed -evp chacha20-poly1305, 1420-byte buffers, one core: ${OSSL:-?} Gbit/s"
