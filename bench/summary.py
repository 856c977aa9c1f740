#!/usr/bin/env python3
"""Builds the one summary table of a bench/run from the raw outputs it saved.

usage: bench/summary.py RESULTS_DIR [RESULTS_ROOT]

Reads <name>.json (Google Benchmark's JSON output) for every suite, and the
text output of the HTTP and pgbench scripts (http_load.txt,
doc_routes_load.txt, pgwire_load.txt). Writes
summary.txt and summary.json into RESULTS_DIR and prints the table. With
RESULTS_ROOT, each row also shows its value in the newest earlier run there
that ran every suite with the same mode and sizes, without a failure.

Every ratio compares two figures measured in this same run, as "this system
divided by its baseline" in throughput terms: above 1 means faster than the
baseline, 0.50 means half its speed.
"""

import json
import math
import os
import re
import sys

# Suites in the order they are run and printed.
SUITES = ["json", "store", "write", "executor", "history", "root", "scan", "kelmql", "verify",
          "since", "subscriptions", "sql_join"]


def short(x):
    """A number in at most four significant digits with a k/M/G suffix."""
    if x is None or (isinstance(x, float) and math.isnan(x)):
        return "-"
    a = abs(x)
    for div, suffix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if a >= div:
            return f"{x / div:.3g}{suffix}"
    if a >= 100:
        return f"{x:.0f}"
    return f"{x:.3g}"


def fmt_ratio(r):
    if r is None:
        return ""
    return f"{r:.2f}" if r < 100 else short(r)


class Row:
    def __init__(self, suite, name, value, unit, base_name="", base_value=None, ratio=None):
        self.suite, self.name, self.value, self.unit = suite, name, value, unit
        self.base_name, self.base_value, self.ratio = base_name, base_value, ratio

    def key(self):
        return f"{self.suite}|{self.name}|{self.unit}"


def load_gbench(path):
    """The non-aggregate, non-failed entries of one Google Benchmark JSON file."""
    with open(path) as f:
        data = json.load(f)
    out = []
    for b in data.get("benchmarks", []):
        if b.get("run_type", "iteration") != "iteration":
            continue
        if b.get("error_occurred"):
            continue
        out.append(b)
    return out


def display_name(b):
    """BM_ColdScan/segments:1/objects:100000/iterations:3/real_time -> ColdScan segments:1 objects:100000."""
    parts = b["name"].split("/")
    head = parts[0].removeprefix("BM_")
    keep = [p for p in parts[1:]
            if not p.startswith("iterations:") and not p.startswith("min_time:")
            and p not in ("real_time", "manual_time")]
    label = b.get("label", "")
    if label:
        # The label names what a bare numeric argument stands for (a back end).
        keep = [p for p in keep if not p.isdigit()]
        keep.insert(0, label)
    return " ".join([head] + keep)


def seconds_per_iteration(b):
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
    return b["real_time"] * scale


def key_figure(b):
    """(value, unit) that best describes one benchmark: a rate when it reports one."""
    if "items_per_second" in b:
        return b["items_per_second"], "items/s"
    if "qps" in b:
        return b["qps"], "queries/s"
    unit = b.get("time_unit", "ns")
    return b["real_time"], f"{unit}/op"


def gbench_rows(suite, benches):
    rows = []
    by_name = {b["name"]: b for b in benches}

    def base_for(b):
        """(name, seconds) of the baseline measured beside b in this suite, if any."""
        n = b["name"]
        if suite == "scan" and n.startswith("BM_ColdScan/"):
            other = by_name.get(n.replace("BM_ColdScan/", "BM_ReadAndHash/", 1))
            return other
        if suite == "verify" and n.startswith("BM_VerifyAll/"):
            return by_name.get(n.replace("BM_VerifyAll/", "BM_ReadAndHash/", 1))
        if suite == "executor" and not n.startswith("BM_FullScanFilter"):
            return next((x for x in benches if x["name"].startswith("BM_FullScanFilter")), None)
        if suite == "subscriptions" and n.startswith("BM_CompareRows/"):
            return by_name.get(n.replace("BM_CompareRows/", "BM_CompareResultTexts/", 1))
        if suite == "sql_join" and n.startswith("BM_EvaluatorJoin"):
            return next((x for x in benches if x["name"].startswith("BM_KelmqlReadBoth")), None)
        if suite == "history" and not n.startswith("BM_ListScanFilter"):
            return next((x for x in benches if x["name"].startswith("BM_ListScanFilter")), None)
        return None

    for b in benches:
        value, unit = key_figure(b)
        base = base_for(b)
        if base is None:
            rows.append(Row(suite, display_name(b), value, unit))
            continue
        # Both sides do the same work per iteration, so the time ratio is the
        # throughput ratio.
        ratio = seconds_per_iteration(base) / seconds_per_iteration(b)
        bvalue, bunit = key_figure(base)
        rows.append(Row(suite, display_name(b), value, unit,
                        f"{display_name(base)} ({bunit})", bvalue, ratio))
    return rows


def latency_ms(text):
    m = re.match(r"([\d.]+)(us|ms|s)$", text)
    if not m:
        return None
    v = float(m.group(1))
    return v * {"us": 1e-3, "ms": 1.0, "s": 1e3}[m.group(2)]


def http_rows(path):
    """Requests per second and p50/p99 latency per route from http_load.sh's output."""
    routes = {}  # route -> {"rps": ..., "50": ..., "99": ...}, in the order met
    route = None
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            m = re.match(r"== GET (\S+)", line)
            if m:
                route = m.group(1)
                routes[route] = {}
                continue
            if route is None:
                continue
            m = re.match(r"Requests/sec:\s+([\d.]+)", line)
            if m:
                routes[route]["rps"] = float(m.group(1))
                continue
            m = re.match(r"\s+(50|99)%\s+(\S+)", line)
            if m:
                routes[route][m.group(1)] = latency_ms(m.group(2))
                continue
            if re.match(r"\s*(Non-2xx|Socket errors)", line):
                routes[route]["errors"] = line.strip()
    rows = []
    for route, fig in routes.items():
        name = f"GET {route} c=64"
        if "errors" in fig:
            name += f" ({fig['errors']})"
        if "rps" in fig:
            rows.append(Row("http", name, fig["rps"], "req/s"))
        for p in ("50", "99"):
            if p in fig:
                rows.append(Row("http", f"GET {route} c=64 p{p} latency", fig[p], "ms"))
    return rows


def doc_route_rows(path):
    """Puts, point reads and batches beside PostgreSQL 15 from doc_routes_load.sh's
    table, and each system's best figure of a workload against the other's."""
    rows = []
    pat = re.compile(r"^(put|get|batch)\s+(loose|segment)\s+(\d+)\s+(\S+)\s+(\S+)\s+(\S+)$")
    best = re.compile(r"^best\s+(put|get|batch)\s+-\s+(\S+)\s+(\S+)\s+(\S+)$")
    what = {"put": "put (new doc)", "get": "point read", "batch": "batch of 1,000 puts"}
    base = {"put": "PostgreSQL 15 insert", "get": "PostgreSQL 15 pk select",
            "batch": "PostgreSQL 15 1,000-row insert"}
    unit = {"put": ("req/s", "tx/s"), "get": ("req/s", "tx/s"), "batch": ("docs/s", "rows/s")}
    with open(path) as f:
        for line in f:
            line = line.strip()
            m = pat.match(line)
            if m:
                kind, backend, conns, k, p, _ = m.groups()
                name = f"{what[kind]} {backend} c={conns}"
            else:
                m = best.match(line)
                if not m:
                    continue
                kind, k, p, _ = m.groups()
                name = f"{what[kind]}, best against best"
            kv = float(k)
            pv = None if p == "-" else float(p)
            rows.append(Row("docs", name, kv, unit[kind][0],
                            f"{base[kind]} ({unit[kind][1]})" if pv is not None else "", pv,
                            kv / pv if pv else None))
    return rows


def pgwire_rows(path, suite="pgwire"):
    """pgbench transactions per second beside PostgreSQL 15 from pgwire_load.sh's table."""
    rows = []
    pat = re.compile(r"^(\S+)\s+(simple|prepared)\s+(\d+)\s+(\S+)\s+(\S+)\s+(\S+)$")
    with open(path) as f:
        for line in f:
            m = pat.match(line.strip())
            if not m:
                continue
            script, mode, conns, k, p, _ = m.groups()
            if k == "failed":
                continue
            kv = float(k)
            pv = None if p in ("-", "failed") else float(p)
            rows.append(Row(suite, f"{script} {mode} c={conns}", kv, "tx/s",
                            "PostgreSQL 15 (tx/s)" if pv is not None else "", pv,
                            kv / pv if pv else None))
    return rows


def render(rows, prev):
    headers = ["suite", "benchmark", "value", "unit", "baseline (same run)", "baseline", "ratio"]
    if prev is not None:
        headers.append("last run")
    table = []
    for r in rows:
        cells = [r.suite, r.name, short(r.value), r.unit, r.base_name or "",
                 short(r.base_value) if r.base_value is not None else "",
                 fmt_ratio(r.ratio)]
        if prev is not None:
            p = prev.get(r.key())
            cells.append(short(p) if p is not None else "")
        table.append(cells)
    widths = [max(len(h), *(len(c[i]) for c in table)) if table else len(h)
              for i, h in enumerate(headers)]
    numeric = {2, 5, 6, 7}

    def fmt(cells):
        return "  ".join(c.rjust(widths[i]) if i in numeric else c.ljust(widths[i])
                         for i, c in enumerate(cells)).rstrip()

    lines = [fmt(headers), fmt(["-" * w for w in widths])]
    last_suite = None
    for r, cells in zip(rows, table):
        if last_suite is not None and r.suite != last_suite:
            lines.append("")
        last_suite = r.suite
        lines.append(fmt(cells))
    return "\n".join(lines)


def read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


# What must match for two runs' figures to be compared.
COMPARABLE = ("mode", "http_seconds", "KELM_BENCH_DOCS", "KELM_BENCH_NODES", "KELM_BENCH_OBJECTS",
              "KELM_SCAN_BENCH_MAX")


def earlier_run(root, current, want):
    """(folder, {row key: value}) of the newest earlier complete run with the
    same mode and sizes as the meta data `want`."""
    try:
        names = sorted(os.listdir(root), reverse=True)
    except OSError:
        return None, None
    here = os.path.basename(os.path.normpath(current))
    for name in names:
        if name >= here:
            continue
        folder = os.path.join(root, name)
        meta = read_json(os.path.join(folder, "meta.json"))
        summary = read_json(os.path.join(folder, "summary.json"))
        if not meta or not summary or "only" in meta:
            continue
        if any(meta.get(k) != want.get(k) for k in COMPARABLE):
            continue
        if summary.get("missing"):
            continue
        try:
            return folder, {r["key"]: r["value"] for r in summary["rows"]}
        except (KeyError, TypeError):
            continue
    return None, None


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: summary.py RESULTS_DIR [RESULTS_ROOT]")
    results = sys.argv[1]
    root = sys.argv[2] if len(sys.argv) > 2 else None

    rows, missing = [], []
    for suite in ["docs", "http", "pgwire", "pgwire_segment"] + SUITES:
        if suite in ("pgwire", "pgwire_segment"):
            path = os.path.join(results, f"{suite}_load.txt")
            reader = lambda p, s=suite: pgwire_rows(p, s)
        elif suite == "docs":
            path = os.path.join(results, "doc_routes_load.txt")
            reader = doc_route_rows
        elif suite == "http":
            path = os.path.join(results, "http_load.txt")
            reader = http_rows
        else:
            path = os.path.join(results, f"{suite}.json")
            reader = lambda p, s=suite: gbench_rows(s, load_gbench(p))
        if not os.path.exists(path):
            continue  # not run (KELM_BENCH_ONLY) or failed before writing; bench/run says which
        try:
            got = reader(path)
        except (OSError, ValueError, KeyError) as e:
            missing.append(f"{suite}: {e}")
            continue
        if not got:
            missing.append(f"{suite}: no results in {path}")
        rows.extend(got)

    meta = read_json(os.path.join(results, "meta.json")) or {}
    previous, prev = None, None
    if root:
        previous, prev = earlier_run(root, results, meta)

    text = render(rows, prev)
    header = []
    if meta:
        header.append(" ".join(f"{k}={v}" for k, v in meta.items()))
    header.append("ratio = this system / baseline, both measured in this run (above 1: faster)")
    if prev is not None:
        header.append(f"last run: {previous}")
    footer = [f"missing: {m}" for m in missing]
    out = "\n".join(header + ["", text] + ([""] + footer if footer else [])) + "\n"
    with open(os.path.join(results, "summary.txt"), "w") as f:
        f.write(out)
    with open(os.path.join(results, "summary.json"), "w") as f:
        json.dump({"meta": meta,
                   "rows": [{"key": r.key(), "suite": r.suite, "name": r.name, "value": r.value,
                             "unit": r.unit, "baseline": r.base_name, "baseline_value":
                             r.base_value, "ratio": r.ratio} for r in rows],
                   "missing": missing}, f, indent=1)
    sys.stdout.write(out)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
