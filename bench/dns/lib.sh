# shellcheck shell=bash
# Helpers for the DNS-filter bench (run.sh). Source me.
# Network rule: every address used here is in 127.0.0.0/8; every loop is bounded.
set -u
BENCH_DIR=${BENCH_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)}
W=${W:-/tmp/veq-dnsbench}
DATA=$W/data
RES=${RES:-$W/results}
CONF=$BENCH_DIR/conf
FILTER_IP=${FILTER_IP:-127.77.0.1}
UPSTREAM_IP=${UPSTREAM_IP:-127.77.0.2}
UPSTREAM_PORT=5301
# CPU placement (8 cores): filter 0-3, upstream 4-5, dnsperf 6-7
FILTER_CPUS=${FILTER_CPUS:-0-3}
UPSTREAM_CPUS=${UPSTREAM_CPUS:-4,5}
CLIENT_CPUS=${CLIENT_CPUS:-6,7}
# dnsperf load shape (identical for every filter)
DP_LIMIT=${DP_LIMIT:-20}      # seconds, hard bound per run
DP_CLIENTS=${DP_CLIENTS:-16}
DP_THREADS=${DP_THREADS:-2}
DP_OUTSTANDING=${DP_OUTSTANDING:-150}
mkdir -p "$RES"

now() { date +%s.%N; }
rss_kb() { awk '/^VmRSS:/{print $2}' "/proc/$1/status" 2>/dev/null; }
hwm_kb() { awk '/^VmHWM:/{print $2}' "/proc/$1/status" 2>/dev/null; }
# utime+stime of the whole process (all threads), in clock ticks
cpu_ticks() { awk '{print $14+$15}' "/proc/$1/stat" 2>/dev/null; }

# start_bg NAME CPUS CMD... : start a foreground daemon in the background, pinned; pid -> $W/NAME.pid
start_bg() {
  local name=$1 cpus=$2; shift 2
  taskset -c "$cpus" "$@" > "$W/$name.log" 2>&1 &
  echo $! > "$W/$name.pid"
}

# stop_pid PID : end one process we started, by pid; bounded wait
stop_pid() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true
}

# wait_answer IP PORT NAME EXPECT MAXSEC : poll (bounded) until NAME A resolves to EXPECT
wait_answer() {
  local ip=$1 port=$2 name=$3 expect=$4 max=$5 t0 r
  t0=$(now)
  while :; do
    r=$(dig @"$ip" -p "$port" "$name" A +short +time=1 +tries=1 2>/dev/null | head -1)
    [ "$r" = "$expect" ] && return 0
    awk -v a="$(now)" -v b="$t0" -v m="$max" 'BEGIN{exit !((a-b)>m)}' && return 1
    sleep 0.05
  done
}

# run_dnsperf TAG PORT QFILE [extra dnsperf args] : one bounded run; writes $RES/TAG.txt
# FILTER_PID must be set. Records filter/upstream CPU seconds, RSS before/after, dnsperf's own CPU,
# and latency percentiles computed from dnsperf -v per-query lines ("> RCODE name type latency").
run_dnsperf() {
  local tag=$1 port=$2 qfile=$3; shift 3
  mkdir -p "$RES"
  local out=$RES/$tag.txt v=$W/verbose.$tag.out
  local upid; upid=$(cat "$W/upstream.pid")
  local c0 u0 c1 u1 t0 t1 r0
  r0=$(rss_kb "$FILTER_PID")
  local e0 e1; e0=$(awk '/^Udp:/{getline; print $6}' /proc/net/snmp)
  c0=$(cpu_ticks "$FILTER_PID"); u0=$(cpu_ticks "$upid"); t0=$(now)
  timeout $((DP_LIMIT + 40)) taskset -c "$CLIENT_CPUS" /usr/bin/time -f 'dnsperf_cpu_user_s=%U dnsperf_cpu_sys_s=%S dnsperf_maxrss_kb=%M' \
    dnsperf -s "$FILTER_IP" -p "$port" -d "$qfile" -l "$DP_LIMIT" -c "$DP_CLIENTS" -T "$DP_THREADS" \
    -q "$DP_OUTSTANDING" -v "$@" > "$v" 2> "$out.stderr"
  t1=$(now); c1=$(cpu_ticks "$FILTER_PID"); u1=$(cpu_ticks "$upid")
  e1=$(awk '/^Udp:/{getline; print $6}' /proc/net/snmp)
  {
    grep -v '^> ' "$v"
    cat "$out.stderr"
    echo "tag=$tag port=$port qfile=$(basename "$qfile") extra_args='$*' clients=$DP_CLIENTS threads=$DP_THREADS outstanding=$DP_OUTSTANDING client_cpus=$CLIENT_CPUS filter_cpus=$FILTER_CPUS"
    awk -v c0="$c0" -v c1="$c1" -v u0="$u0" -v u1="$u1" -v t0="$t0" -v t1="$t1" 'BEGIN{
      printf "wall_s=%.2f filter_cpu_s=%.2f upstream_cpu_s=%.2f\n", t1-t0, (c1-c0)/100, (u1-u0)/100 }'
    echo "filter_rss_kb_before=$r0 filter_rss_kb_after=$(rss_kb "$FILTER_PID") filter_hwm_kb=$(hwm_kb "$FILTER_PID")"
    echo "loadavg_after=$(cut -d' ' -f1-3 /proc/loadavg) udp_rcvbuf_errors_delta=$((e1 - e0))"
    # latency percentiles: 1-microsecond histogram (no sort of millions of lines)
    awk '/^> / && $2 != "T" {h[int($NF*1e6+0.5)]++} END{for(k in h) print k, h[k]}' "$v" | sort -n | awk '
      {b[NR]=$1; c[NR]=$2; n+=$2} END{
        if(n==0){print "lat_n=0"; exit}
        split("0.5 0.9 0.99 0.999", ps, " "); split("p50 p90 p99 p999", nm, " ");
        line="lat_n=" n; cum=0; j=1
        for(i=1;i<=NR;i++){ cum+=c[i]; while(j<=4 && cum>=ps[j]*n){ line=line sprintf(" lat_%s_ms=%.3f", nm[j], b[i]/1000); j++ } }
        print line sprintf(" lat_max_ms=%.3f", b[NR]/1000) }'
    awk '/^> /{c[$2]++} END{for(k in c) printf "rcode_%s=%d ", k, c[k]; print ""}' "$v"
  } > "$out"
  rm -f "$v"
  grep -E 'Queries per second|Queries lost|Average Latency|lat_p99|filter_cpu_s|filter_rss_kb_after' "$out" | tr -s ' ' | paste -sd' ' | sed "s/^/[$tag] /"
}
