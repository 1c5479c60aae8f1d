#!/usr/bin/env bash
# The DNS filter side by side with its peers (dnsmasq, unbound), with dnsperf, on loopback only.
# Usage: bench/dns/run.sh [CONFIG...]   (default: every config below; about 35 minutes)
#   veq-2t       this system's listener and resolver, 1M-name list, 2 loop threads
#   veq-none-2t  the same with no list: forwarding must not slow as the list grows
#   upstream     the upstream stand-in asked directly (its own rate, beside (b1))
#   dm-addr-c10000 dm-addr-c0 dm-hosts-c0 ub-1t ub-2t   the peers
# Placement: filter on cores 0-1, the upstream stand-in on 2-3, dnsperf on 4-7 (-c 32 -T 4 -q 150
# -l 20, two runs each, median). Installs the peers and dnsperf from Debian when missing (the
# benchmark's own needs: CI does not run it) and builds the Release benchmarks first.
# Every address is in 127.0.0.0/8 (FILTER_IP, UPSTREAM_IP: 127.77.0.1 and .2 unless set); the run
# refuses to start while anything else listens there. Every run and poll is bounded; only
# processes started here are stopped, by pid. Results: $W/results/<config>/, $W/results/tables.md
# and the goal table, $W/results/goals.md (printed at the end; bench/dns/goals.py prints it again).
set -u
BENCH_DIR=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$BENCH_DIR/../.." && pwd)
export W=${W:-/tmp/veq-dnsbench}
export FILTER_CPUS=${FILTER_CPUS:-0,1} UPSTREAM_CPUS=${UPSTREAM_CPUS:-2,3} CLIENT_CPUS=${CLIENT_CPUS:-4-7}
export DP_CLIENTS=${DP_CLIENTS:-32} DP_THREADS=${DP_THREADS:-4} DP_OUTSTANDING=${DP_OUTSTANDING:-150} DP_LIMIT=${DP_LIMIT:-20}
mkdir -p "$W"

need=()
for p in dnsmasq unbound dnsperf dnsutils python3; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  sudo=(); [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -q
  # The packages' own services must not start: this bench starts each daemon itself.
  DEBIAN_FRONTEND=noninteractive RUNLEVEL=1 "${sudo[@]}" apt-get install -y -q --no-install-recommends "${need[@]}"
fi
for d in dnsmasq unbound; do pgrep -x "$d" >/dev/null && echo "note: a $d not started here is running"; done

(cd "$REPO" && cmake --preset bench >/dev/null && nice -n 10 cmake --build --preset bench -j3 --target veq_bench_dns_filter veq_bench_razariraz) || exit 1
FILTER_BIN=$REPO/build/bench/bench/veq_bench_dns_filter

# shellcheck source=lib.sh
source "$BENCH_DIR/lib.sh"
for ip in "$FILTER_IP" "$UPSTREAM_IP"; do
  case $ip in 127.*) ;; *) echo "$ip is not a loopback address"; exit 1 ;; esac
  if ss -Hlun | awk '{print $4}' | grep -q "^$ip:"; then echo "something else listens on $ip: choose FILTER_IP/UPSTREAM_IP"; exit 1; fi
done
cd "$W" || exit 1
[ -s "$DATA/blocklist.txt" ] || python3 "$BENCH_DIR/gen_lists.py" "$DATA" || exit 1
CONFD=$W/conf; mkdir -p "$CONFD"
for f in "$BENCH_DIR"/conf/*; do
  sed -e "s|/tmp/dnsanchor|$W|g" -e "s|127\.77\.0\.1|$FILTER_IP|g" -e "s|127\.77\.0\.2|$UPSTREAM_IP|g" "$f" > "$CONFD/$(basename "$f")"
done
CONF=$CONFD
LAST=$(tail -1 "$DATA/blocklist.txt")
# The interpreter itself, not a wrapper that finds it: the load's probe starts with the filter, and
# a wrapper's own start (0.4-0.8 s here) would be counted as the filter's load.
PY=$(python3 -c 'import sys; print(sys.executable)')
LAT_QPS=${LAT_QPS:-1000}

CONFIGS=("$@")
[ ${#CONFIGS[@]} -eq 0 ] && CONFIGS=(veq-2t veq-none-2t upstream dm-addr-c10000 dm-addr-c0 dm-hosts-c0 ub-1t ub-2t)

ensure_upstream() {
  if [ -f "$W/upstream.pid" ] && kill -0 "$(cat "$W/upstream.pid")" 2>/dev/null; then return 0; fi
  start_bg upstream "$UPSTREAM_CPUS" unbound -d -c "$CONF/upstream-unbound.conf"
  python3 "$BENCH_DIR/probe_ready.py" "$UPSTREAM_IP" "$UPSTREAM_PORT" probe.example 192.0.2.1 30 "$(now)" >/dev/null \
    || { echo "upstream did not come up"; exit 1; }
}

port_of() { case $1 in dm-hosts-*) echo 5301 ;; dm-addr-*) echo 5302 ;; ub-*) echo 5303 ;; veq-none-*) echo 5308 ;; veq-*) echo 5307 ;; esac; }

# start_filter CFG : one filter instance; sets FILTER_PID, PORT, LOADLINE
start_filter() {
  local cfg=$1 t0 threads
  PORT=$(port_of "$cfg")
  case $cfg in
    veq-none-*)
      t0=$(now)
      start_bg "filter-$cfg" "$FILTER_CPUS" "$FILTER_BIN" --listen "$FILTER_IP:$PORT" --upstream "$UPSTREAM_IP:$UPSTREAM_PORT" --threads 2 ;;
    veq-*)
      t0=$(now)
      start_bg "filter-$cfg" "$FILTER_CPUS" "$FILTER_BIN" --list "$DATA/blocklist.txt" --listen "$FILTER_IP:$PORT" \
        --upstream "$UPSTREAM_IP:$UPSTREAM_PORT" --threads 2 ;;
    dm-hosts-c*)
      t0=$(now)
      start_bg "filter-$cfg" "$FILTER_CPUS" dnsmasq --keep-in-foreground --conf-file="$CONF/filter-dnsmasq-hosts.conf" \
        --cache-size="${cfg#dm-hosts-c}" --dns-forward-max=1000 ;;
    dm-addr-c*)
      t0=$(now)
      start_bg "filter-$cfg" "$FILTER_CPUS" dnsmasq --keep-in-foreground --conf-file="$CONF/filter-dnsmasq-address.conf" \
        --cache-size="${cfg#dm-addr-c}" --dns-forward-max=1000 ;;
    ub-*t)
      threads=${cfg#ub-}; threads=${threads%t}
      sed -e "s/@THREADS@/$threads/" -e "s/@PORT@/$PORT/g" "$CONF/filter-unbound.conf.in" > "$W/filter-$cfg.conf"
      t0=$(now)
      start_bg "filter-$cfg" "$FILTER_CPUS" unbound -d -c "$W/filter-$cfg.conf" ;;
    *) echo "unknown config $cfg"; exit 1 ;;
  esac
  # dnsmasq forks no child here (foreground); its pid file names the same process
  FILTER_PID=$(cat "$W/filter-$cfg.pid")
  local expect=0.0.0.0; case $cfg in *-none-*) expect=192.0.2.1 ;; esac
  local ld; ld=$("$PY" "$BENCH_DIR/probe_ready.py" "$FILTER_IP" "$PORT" "$LAST" "$expect" 300 "$t0")
  LOADLINE="$ld rss_kb_after_load=$(rss_kb "$FILTER_PID") hwm_kb_after_load=$(hwm_kb "$FILTER_PID")"
}

# Pid files of an earlier run may name processes that are no longer ours.
rm -f "$W"/*.pid
FILTER_PID=
trap '[ -n "$FILTER_PID" ] && kill "$FILTER_PID" 2>/dev/null; [ -f "$W/upstream.pid" ] && kill "$(cat "$W/upstream.pid")" 2>/dev/null' EXIT

for cfg in "${CONFIGS[@]}"; do
  ensure_upstream
  R=$W/results/$cfg; mkdir -p "$R"; rm -f "$R/load.txt"
  echo "=== $cfg  $(date -Is)  loadavg $(cut -d' ' -f1-3 /proc/loadavg)"
  RES=$R
  if [ "$cfg" = upstream ]; then
    FILTER_PID=$(cat "$W/upstream.pid")
    DP_LIMIT=10 run_dnsperf allowed_hot_warmup "$UPSTREAM_PORT" "$DATA/q_allowed_hot.txt" -n 1 >/dev/null
    FILTER_IP=$UPSTREAM_IP run_dnsperf allowed_hot_r1 "$UPSTREAM_PORT" "$DATA/q_allowed_hot.txt"
    FILTER_IP=$UPSTREAM_IP run_dnsperf allowed_hot_r2 "$UPSTREAM_PORT" "$DATA/q_allowed_hot.txt"
    continue
  fi
  for i in 1 2; do
    start_filter "$cfg"; echo "load_run$i $LOADLINE" | tee -a "$R/load.txt"
    if [ $i -eq 1 ]; then stop_pid "$FILTER_PID"; sleep 1; fi
  done
  case $cfg in
    *-none-*) SCEN="allowed_hot allowed_uncached" ;;
    *) python3 "$BENCH_DIR/check_answers.py" "$FILTER_IP" "$PORT" "$DATA" 2000 200 | tee "$R/check.txt"
       SCEN="blocked allowed_hot allowed_uncached mix mixlat" ;;
  esac
  for sc in $SCEN; do
    case $sc in
      blocked) run_dnsperf blocked_r1 "$PORT" "$DATA/q_blocked.txt"
               run_dnsperf blocked_r2 "$PORT" "$DATA/q_blocked.txt" ;;
      allowed_hot) DP_LIMIT=10 run_dnsperf allowed_hot_warmup "$PORT" "$DATA/q_allowed_hot.txt" -n 1 >/dev/null
               run_dnsperf allowed_hot_r1 "$PORT" "$DATA/q_allowed_hot.txt"
               run_dnsperf allowed_hot_r2 "$PORT" "$DATA/q_allowed_hot.txt" ;;
      allowed_uncached) run_dnsperf allowed_uncached_r1 "$PORT" "$DATA/q_allowed_u1.txt" -n 1
               run_dnsperf allowed_uncached_r2 "$PORT" "$DATA/q_allowed_u2.txt" -n 1 ;;
      mix)     run_dnsperf mix_r1 "$PORT" "$DATA/q_mix_u1.txt" -n 1
               run_dnsperf mix_r2 "$PORT" "$DATA/q_mix_u2.txt" -n 1 ;;
      mixlat)  run_dnsperf mixlat_r1 "$PORT" "$DATA/q_mixlat_u1.txt" -n 1 -Q "$LAT_QPS"
               run_dnsperf mixlat_r2 "$PORT" "$DATA/q_mixlat_u2.txt" -n 1 -Q "$LAT_QPS" ;;
    esac
  done
  echo "rss_kb_end=$(rss_kb "$FILTER_PID") hwm_kb_end=$(hwm_kb "$FILTER_PID")" | tee -a "$R/load.txt"
  stop_pid "$FILTER_PID"
done
stop_pid "$(cat "$W/upstream.pid")"
python3 "$BENCH_DIR/summarize.py" "$W/results" "$W/results"
echo; echo "=== goals"; python3 "$BENCH_DIR/goals.py" "$W/results"
echo "=== done $(date -Is)"
