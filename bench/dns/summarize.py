#!/usr/bin/env python3
"""Summarize run_bench.sh results into a CSV and markdown tables.

Usage: summarize.py RESULTS_DIR OUT_DIR  (run.sh calls it)
Reads RESULTS_DIR/<config>/{load.txt,check.txt,<scenario>_r{1,2}.txt}; writes OUT_DIR/results.csv and
OUT_DIR/tables.md. The 'median' of two runs is their mean (the median of two values).
"""
import csv
import os
import re
import statistics
import sys

res_dir, out_dir = sys.argv[1], sys.argv[2]
CONFIG_ORDER = ["veq-2t", "veq-none-2t", "upstream", "dm-hosts-c10000", "dm-hosts-c0", "dm-addr-c10000", "dm-addr-c0", "ub-1t", "ub-2t",
                "dm-none-c10000", "dm-none-c0", "ub-none-1t", "ub-none-2t"]
CONFIG_DESC = {
    "veq-2t": "Vequell's filter (listener and resolver), 1M names, 2 loop threads",
    "veq-none-2t": "control: Vequell's filter with NO list, 2 loop threads",
    "upstream": "the upstream stand-in asked directly (unbound, 2 threads)",
    "dm-hosts-c10000": "dnsmasq, addn-hosts (hosts file), cache-size=10000",
    "dm-hosts-c0": "dnsmasq, addn-hosts (hosts file), cache-size=0",
    "dm-addr-c10000": "dnsmasq, 1M address=/name/#, cache-size=10000",
    "dm-addr-c0": "dnsmasq, 1M address=/name/#, cache-size=0",
    "ub-1t": "unbound, 1M local-zone always_null, num-threads 1",
    "ub-2t": "unbound, 1M local-zone always_null, num-threads 2",
    "dm-none-c10000": "control: dnsmasq, NO list, cache-size=10000",
    "dm-none-c0": "control: dnsmasq, NO list, cache-size=0",
    "ub-none-1t": "control: unbound, NO list, num-threads 1",
    "ub-none-2t": "control: unbound, NO list, num-threads 2",
}
SCEN_ORDER = ["blocked", "allowed_hot", "allowed_uncached", "mix", "mixlat"]
SCEN_DESC = {
    "blocked": "(a) 100% blocked",
    "allowed_hot": "(b1) 100% allowed, cached (1000 names)",
    "allowed_uncached": "(b2) 100% allowed, never repeated (forwarded)",
    "mix": "(c) 50/50 blocked + never-repeated allowed",
    "mixlat": "(d) 50/50 mix at fixed 1000 qps (latency)",
}


def num(pat, text, cast=float, default=None):
    m = re.search(pat, text)
    return cast(m.group(1)) if m else default


def parse_run(path):
    t = open(path).read()
    r = {
        "sent": num(r"Queries sent:\s+(\d+)", t, int),
        "completed": num(r"Queries completed:\s+(\d+)", t, int),
        "lost": num(r"Queries lost:\s+(\d+)", t, int),
        "runtime_s": num(r"Run time \(s\):\s+([\d.]+)", t),
        "qps": num(r"Queries per second:\s+([\d.]+)", t),
        "avg_ms": num(r"Average Latency \(s\):\s+([\d.]+)", t),
        "p50_ms": num(r"lat_p50_ms=([\d.]+)", t),
        "p99_ms": num(r"lat_p99_ms=([\d.]+)", t),
        "p999_ms": num(r"lat_p999_ms=([\d.]+)", t),
        "max_ms": num(r"lat_max_ms=([\d.]+)", t),
        "filter_cpu_s": num(r"filter_cpu_s=([\d.]+)", t),
        "upstream_cpu_s": num(r"upstream_cpu_s=([\d.]+)", t),
        "rss_kb_after": num(r"filter_rss_kb_after=(\d+)", t, int),
        "hwm_kb": num(r"filter_hwm_kb=(\d+)", t, int),
        "dnsperf_cpu_s": (num(r"dnsperf_cpu_user_s=([\d.]+)", t, float, 0) + num(r"dnsperf_cpu_sys_s=([\d.]+)", t, float, 0)),
        "rcvbuf_err": num(r"udp_rcvbuf_errors_delta=(-?\d+)", t, int),
        "noerror": num(r"rcode_NOERROR=(\d+)", t, int, 0),
    }
    if r["avg_ms"] is not None:
        r["avg_ms"] *= 1000
    rt = r["runtime_s"] or 1
    r["filter_cpu_pct"] = 100 * r["filter_cpu_s"] / rt if r["filter_cpu_s"] is not None else None
    r["upstream_cpu_pct"] = 100 * r["upstream_cpu_s"] / rt if r["upstream_cpu_s"] is not None else None
    return r


def med(a, b):
    vals = [v for v in (a, b) if v is not None]
    return statistics.median(vals) if vals else None


def f(v, fmt="{:.0f}"):
    return "-" if v is None else fmt.format(v)


rows = []
load = {}
checks = {}
configs = [c for c in CONFIG_ORDER if os.path.isdir(os.path.join(res_dir, c))]
for c in configs:
    d = os.path.join(res_dir, c)
    lt = open(os.path.join(d, "load.txt")).read() if os.path.exists(os.path.join(d, "load.txt")) else ""
    load[c] = {
        "load_s": [float(x) for x in re.findall(r"load_s=([\d.]+)", lt)],
        "rss_kb": [int(x) for x in re.findall(r"rss_kb_after_load=(\d+)", lt)],
        "hwm_kb": [int(x) for x in re.findall(r"hwm_kb_after_load=(\d+)", lt)],
        "rss_end": num(r"rss_kb_end=(\d+)", lt, int),
        "hwm_end": num(r"hwm_kb_end=(\d+)", lt, int),
    }
    cp = os.path.join(d, "check.txt")
    checks[c] = open(cp).read().strip() if os.path.exists(cp) else "-"
    for s in SCEN_ORDER:
        runs = []
        for i in (1, 2):
            p = os.path.join(d, f"{s}_r{i}.txt")
            runs.append(parse_run(p) if os.path.exists(p) else None)
        if not any(runs):
            continue
        for i, r in enumerate(runs, 1):
            if r:
                rows.append({"config": c, "scenario": s, "run": i, **r})

os.makedirs(out_dir, exist_ok=True)
keys = ["config", "scenario", "run", "qps", "sent", "completed", "lost", "runtime_s", "avg_ms", "p50_ms", "p99_ms",
        "p999_ms", "max_ms", "filter_cpu_pct", "upstream_cpu_pct", "rss_kb_after", "hwm_kb", "dnsperf_cpu_s",
        "rcvbuf_err", "noerror"]
with open(os.path.join(out_dir, "results.csv"), "w", newline="") as fh:
    w = csv.DictWriter(fh, fieldnames=keys, extrasaction="ignore")
    w.writeheader()
    for r in rows:
        w.writerow({k: (round(v, 4) if isinstance(v, float) else v) for k, v in r.items()})

out = []
out.append("### Load time and memory with the 1M-name list\n")
out.append("| config | load s (run1 / run2) | RSS after load MiB (run1 / run2) | peak RSS (VmHWM) at end MiB | RSS at end of all runs MiB | answers check |")
out.append("|---|---|---|---|---|---|")
for c in configs:
    L = load[c]
    ls = " / ".join(f"{x:.2f}" for x in L["load_s"]) or "-"
    rs = " / ".join(f"{x/1024:.0f}" for x in L["rss_kb"]) or "-"
    ck = re.search(r"(\d+/\d+) correct", checks[c])
    out.append(f"| {c} | {ls} | {rs} | {f(L['hwm_end'] and L['hwm_end']/1024)} | {f(L['rss_end'] and L['rss_end']/1024)} | {ck.group(1) if ck else '-'} |")
out.append("")

by = {}
for r in rows:
    by.setdefault((r["config"], r["scenario"]), {})[r["run"]] = r
for s in SCEN_ORDER:
    cs = [c for c in configs if (c, s) in by]
    if not cs:
        continue
    out.append(f"### {SCEN_DESC[s]}\n")
    out.append("| config | qps run1 / run2 | **qps median** | avg ms r1 / r2 | p99 ms r1 / r2 | lost r1 / r2 | filter CPU % (median) | upstream CPU % | filter RSS MiB after |")
    out.append("|---|---|---|---|---|---|---|---|---|")
    for c in cs:
        r1, r2 = by[(c, s)].get(1), by[(c, s)].get(2)
        g = lambda k, r: r.get(k) if r else None
        out.append("| {} | {} / {} | **{}** | {} / {} | {} / {} | {} / {} | {} | {} | {} |".format(
            c, f(g("qps", r1)), f(g("qps", r2)), f(med(g("qps", r1), g("qps", r2))),
            f(g("avg_ms", r1), "{:.2f}"), f(g("avg_ms", r2), "{:.2f}"),
            f(g("p99_ms", r1), "{:.2f}"), f(g("p99_ms", r2), "{:.2f}"),
            f(g("lost", r1)), f(g("lost", r2)),
            f(med(g("filter_cpu_pct", r1), g("filter_cpu_pct", r2))),
            f(med(g("upstream_cpu_pct", r1), g("upstream_cpu_pct", r2))),
            f(max(x for x in (g("rss_kb_after", r1), g("rss_kb_after", r2)) if x is not None) / 1024)))
    out.append("")

# best per scenario (filters only, controls excluded)
out.append("### Best per scenario (filters only; median of two runs)\n")
out.append("| scenario | best qps: config (avg ms / p99 ms there) | runner-up: config |")
out.append("|---|---|---|")
for s in SCEN_ORDER:
    cand = []
    for c in configs:
        if "-none-" in c or c == "upstream" or (c, s) not in by:
            continue
        r1, r2 = by[(c, s)].get(1), by[(c, s)].get(2)
        cand.append((med(r1 and r1["qps"], r2 and r2["qps"]), med(r1 and r1["avg_ms"], r2 and r2["avg_ms"]),
                     med(r1 and r1["p99_ms"], r2 and r2["p99_ms"]), c))
    if not cand:
        continue
    if s == "mixlat":  # fixed offered load: rank by p99
        cand.sort(key=lambda x: x[2])
        out.append(f"| {SCEN_DESC[s]} | lowest p99: {cand[0][3]} ({cand[0][1]:.2f} / {cand[0][2]:.2f}) | {cand[1][3]} ({cand[1][1]:.2f} / {cand[1][2]:.2f}) |")
        continue
    cand.sort(key=lambda x: -(x[0] or 0))
    out.append(f"| {SCEN_DESC[s]} | {cand[0][0]:.0f}: {cand[0][3]} ({cand[0][1]:.2f} / {cand[0][2]:.2f}) | {cand[1][0]:.0f}: {cand[1][3]} |")
out.append("")
open(os.path.join(out_dir, "tables.md"), "w").write("\n".join(out) + "\n")
print("\n".join(out))
