#!/usr/bin/env python3
"""The DNS filter's goal table: each goal, this system's figure and the best peer's of the same run.

Usage: goals.py RESULTS_DIR   (run.sh calls it; prints the table and writes RESULTS_DIR/goals.md)
Reads what run.sh wrote (RESULTS_DIR/<config>/{load.txt,<scenario>_r{1,2}.txt}). Each figure is the
median of its rounds; the peers are dnsmasq and unbound (the controls without a list and the
upstream stand-in are not peers, but two of them are quoted where the goal's note asks).
"""
import os
import re
import statistics
import sys

res_dir = sys.argv[1]
OURS = "veq-2t"
PEERS = ["dm-hosts-c10000", "dm-hosts-c0", "dm-addr-c10000", "dm-addr-c0", "ub-1t", "ub-2t"]

# (key, what, goal, the goal's direction, unit)
GOALS = [
    ("blocked", "(a) qps, all blocked", 318_000, "min", "qps"),
    ("allowed_hot", "(b1) qps, allowed, 1,000 names looping", 357_000, "min", "qps"),
    ("allowed_uncached", "(b2) qps, allowed, never repeated (forwarded)", 62_000, "min", "qps"),
    ("mix", "(c) qps, 50/50 blocked and never-repeated", 91_000, "min", "qps"),
    ("mixlat", "(d) p99 ms, 50/50 at a fixed 1,000 qps", 0.53, "max", "ms"),
    ("rss", "RSS MiB after loading 1M names", 40, "max", "MiB"),
    ("load", "load s: start, parse the plain list, until its last name blocks", 0.5, "max", "s"),
]


def num(pat, text):
    m = re.search(pat, text)
    return float(m.group(1)) if m else None


def median(vals):
    vals = [v for v in vals if v is not None]
    return statistics.median(vals) if vals else None


def runs(config, scenario, pat):
    out = []
    for i in (1, 2, 3, 4, 5, 6):
        p = os.path.join(res_dir, config, f"{scenario}_r{i}.txt")
        if os.path.exists(p):
            out.append(num(pat, open(p).read()))
    return out


def figure(config, key):
    """The median of the config's rounds for the goal's key, and how many rounds there were."""
    if key in ("rss", "load"):
        p = os.path.join(res_dir, config, "load.txt")
        if not os.path.exists(p):
            return None, 0
        t = open(p).read()
        if key == "load":
            vals = [float(x) for x in re.findall(r"load_s=([\d.]+)", t)]
        else:
            vals = [int(x) / 1024 for x in re.findall(r"rss_kb_after_load=(\d+)", t)]
        return median(vals), len(vals)
    pat = r"lat_p99_ms=([\d.]+)" if key == "mixlat" else r"Queries per second:\s+([\d.]+)"
    vals = runs(config, key, pat)
    return median(vals), len([v for v in vals if v is not None])


def fmt(v, unit):
    if v is None:
        return "-"
    if unit == "qps":
        return f"{v:,.0f}"
    if unit == "ms":
        return f"{v:.2f}"
    if unit == "MiB":
        return f"{v:.1f}"
    return f"{v:.2f}"


def load_avgs():
    seen = []
    for c in [OURS] + PEERS:
        d = os.path.join(res_dir, c)
        if not os.path.isdir(d):
            continue
        for f in sorted(os.listdir(d)):
            if f.endswith(".txt"):
                m = re.search(r"loadavg_after=([\d.]+)", open(os.path.join(d, f)).read())
                if m:
                    seen.append(float(m.group(1)))
    return seen


lines = ["| goal | goal value | Vequell (median) | best peer here (median) | Vequell / best peer | met |",
         "|---|---|---|---|---|---|"]
for key, what, goal, direction, unit in GOALS:
    ours, n = figure(OURS, key)
    best = None
    for c in PEERS:
        v, _ = figure(c, key)
        if v is None:
            continue
        if best is None or (v > best[0] if direction == "min" else v < best[0]):
            best = (v, c)
    ratio = "-"
    if ours is not None and best is not None and best[0]:
        ratio = f"{ours / best[0]:.2f}x"
    met = "-" if ours is None else ("yes" if (ours >= goal if direction == "min" else ours < goal) else "NO")
    sign = ">=" if direction == "min" else "<"
    peer = "-" if best is None else f"{fmt(best[0], unit)} ({best[1]})"
    lines.append(f"| {what} | {sign} {fmt(goal, unit)} | {fmt(ours, unit)} ({n} rounds) | {peer} | {ratio} | {met} |")

notes = []
for key, config, what in (("allowed_hot", "upstream", "the upstream stand-in asked directly, (b1)"),
                          ("allowed_uncached", "veq-none-2t", "Vequell with no list, (b2)")):
    v, n = figure(config, key)
    if v is not None:
        notes.append(f"- {what}: {v:,.0f} qps ({n} rounds). Vequell keeps no answer cache (the system's DNS "
                     "client caches in front of it), so (b1) is forwarded too." if key == "allowed_hot" else
                     f"- {what}: {v:,.0f} qps ({n} rounds), beside its {fmt(figure(OURS, key)[0], 'qps')} with 1M names.")
avgs = load_avgs()
if avgs:
    notes.append(f"- machine load average (1 min) after each round: {min(avgs):.1f} to {max(avgs):.1f}")

out = "\n".join(lines + [""] + notes) + "\n"
open(os.path.join(res_dir, "goals.md"), "w").write(out)
print(out, end="")
