#!/usr/bin/env python3
"""Turns the benchmark's JSON output into one table of medians, with ratios and targets.

usage: report.py RESULTS.json [--markdown] [--plot OUT.png]

Benchmarks are named "<row>.<variant>" (variant: ours, peer, floor); threaded ones carry
"/threads:N" as well. For every row the table shows the median over the repetitions of each
variant, the ratio ours/peer, the floor (the system calls alone) and the share of ours spent
beyond the floor.
"""
import json
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

ROWS = [
    # key, label, kind ("time" in microseconds or "rate" in opens per second)
    ("new_destroy_32", "NewBuffer + Destroy, 32 B", "time"),
    ("new_destroy_4096", "NewBuffer + Destroy, 4096 B", "time"),
    ("new_destroy_65536", "NewBuffer + Destroy, 65536 B", "time"),
    ("new_freeze_destroy_32", "NewBuffer + Freeze + Destroy, 32 B", "time"),
    ("new_freeze_destroy_4096", "NewBuffer + Freeze + Destroy, 4096 B", "time"),
    ("new_freeze_destroy_65536", "NewBuffer + Freeze + Destroy, 65536 B", "time"),
    ("canary_draw", "getrandom of a 32 B buffer's 4064 B canary", "time"),
    ("equal_guard_pages", "Equal, two 4 KiB guard pages (peer: sodium_memcmp)", "time"),
    ("open_destroy", "Enclave.Open + Destroy, 32 B", "time"),
    ("new_enclave", "NewEnclave, 32 B", "time"),
    ("view", "View + Destroy of the view", "time"),
    ("destroy_live_10", "Destroy, 10 other live buffers", "time"),
    ("destroy_live_1000", "Destroy, 1000 other live buffers", "time"),
    ("destroy_live_10000", "Destroy, 10000 other live buffers", "time"),
    ("purge_10", "Purge, 10 live buffers", "time"),
    ("purge_1000", "Purge, 1000 live buffers", "time"),
    ("open_threads_1", "Open throughput, 1 thread", "rate"),
    ("open_threads_2", "Open throughput, 2 threads", "rate"),
    ("open_threads_4", "Open throughput, 4 threads", "rate"),
    ("open_threads_8", "Open throughput, 8 threads", "rate"),
    ("open_threads_15", "Open throughput, 15 threads", "rate"),
    ("stress_shape", "Stress shape, 20 workers via immediateOpen", "rate"),
]

VARIANTS = ("ours", "peer", "floor")
UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load(path):
    """Returns (doc, samples, paired).

    samples: {(row, variant): [values]}, microseconds for times and opens/s for rates.
    paired: {row: [{variant: value}]}, one dict per repetition of a side-by-side benchmark.
    """
    with open(path) as f:
        doc = json.load(f)
    samples = {}
    paired = {}
    for b in doc["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        name = b.get("run_name", b["name"])
        head = name.split("/")[0]
        if "." not in head:
            # Side by side: one counter per variant, already in microseconds per call.
            rep = {v: b[v] for v in VARIANTS if isinstance(b.get(v), (int, float))}
            if rep:
                paired.setdefault(head, []).append(rep)
                for v, value in rep.items():
                    samples.setdefault((head, v), []).append(value)
            continue
        row, variant = head.rsplit(".", 1)
        m = re.search(r"/threads:(\d+)", name)
        if row == "open_threads" and m:
            row = "open_threads_%s" % m.group(1)
        if "median_us" in b:
            value = b["median_us"]
        elif "items_per_second" in b and (row.startswith("open_threads") or row == "stress_shape"):
            value = b["items_per_second"]
        else:
            value = b["real_time"] * UNIT_NS[b.get("time_unit", "ns")] / 1e3
        samples.setdefault((row, variant), []).append(value)
    return doc, samples, paired


class Figures:
    """Medians, and for side-by-side rows the medians of the per-repetition ratios."""

    def __init__(self, samples, paired):
        self.med = {k: statistics.median(v) for k, v in samples.items()}
        self.paired = paired

    def get(self, row, variant="ours"):
        return self.med.get((row, variant))

    def ratio(self, row, a="ours", b="peer"):
        reps = [r for r in self.paired.get(row, []) if a in r and b in r]
        if reps:
            return statistics.median(r[a] / r[b] for r in reps)
        x, y = self.get(row, a), self.get(row, b)
        return None if x is None or y is None else x / y

    def beyond(self, row):
        """The share of ours spent beyond the floor."""
        reps = [r for r in self.paired.get(row, []) if "ours" in r and "floor" in r]
        if reps:
            return statistics.median((r["ours"] - r["floor"]) / r["ours"] for r in reps)
        o, f = self.get(row), self.get(row, "floor")
        return None if o is None or f is None else (o - f) / o


def fmt(value, kind):
    if value is None:
        return "-"
    if kind == "rate":
        return "%.1fk/s" % (value / 1e3)
    if value < 10:
        return "%.2f µs" % value
    return "%.1f µs" % value


def build(fig):
    table = []
    for key, label, kind in ROWS:
        ours, peer, floor = fig.get(key), fig.get(key, "peer"), fig.get(key, "floor")
        if ours is None and peer is None and floor is None:
            continue
        ratio = fig.ratio(key)
        # For rates, too, the ratio compares costs: above 1 means ours is slower.
        if ratio is not None and kind == "rate":
            ratio = 1 / ratio
        beyond = fig.beyond(key) if kind == "time" else None
        table.append((label, fmt(ours, kind), fmt(peer, kind),
                      "-" if ratio is None else "%.2f×" % ratio,
                      fmt(floor, kind),
                      "-" if beyond is None else "%.0f%%" % (100 * beyond)))
    return table


def targets(fig):
    out = []

    def check(text, value, limit, higher_is_better=False, fmtv="%.2f×"):
        if value is None:
            out.append((text, "not measured", "-"))
            return
        ok = value >= limit if higher_is_better else value <= limit
        out.append((text, fmtv % value, "met" if ok else "MISSED"))

    def info(text, value):
        out.append((text, "-" if value is None else "%.2f×" % value, ""))

    def pct(v):
        return None if v is None else 100 * v

    def within(a, b, variant="ours"):
        x, y = fig.get(a, variant), fig.get(b, variant)
        return None if x is None or y is None else x / y

    check("NewBuffer + Destroy 4096 B vs libsodium ≤ 0.95×", fig.ratio("new_destroy_4096"), 0.95)
    for size in (32, 65536):
        check("NewBuffer + Destroy %d B vs libsodium ≤ 1.30×" % size,
              fig.ratio("new_destroy_%d" % size), 1.30)
    info("  bound: the floor alone vs libsodium, 32 B", fig.ratio("new_destroy_32", "floor", "peer"))
    for size in (32, 4096, 65536):
        check("beyond the floor, NewBuffer + Destroy %d B ≤ 10%%" % size,
              pct(fig.beyond("new_destroy_%d" % size)), 10, fmtv="%.0f%%")
    check("beyond the floor, Open + Destroy ≤ 15%", pct(fig.beyond("open_destroy")), 15,
          fmtv="%.0f%%")
    eq = fig.ratio("equal_guard_pages")
    check("Equal over two guard pages, times faster than sodium_memcmp ≥ 4×",
          None if eq is None else 1 / eq, 4, higher_is_better=True)
    check("Open + Destroy vs libsodium-built open ≤ 1.30×", fig.ratio("open_destroy"), 1.30)
    info("  bound: the floor alone vs the libsodium-built open",
         fig.ratio("open_destroy", "floor", "peer"))
    check("open throughput, 15 threads / 1 thread ≥ 0.90×",
          within("open_threads_15", "open_threads_1"), 0.90, higher_is_better=True)
    info("  libsodium-built open, 15 threads / 1 thread",
         within("open_threads_15", "open_threads_1", "peer"))
    check("Destroy with 10000 live / with 10 live ≤ 1.50×",
          within("destroy_live_10000", "destroy_live_10"), 1.50)
    return out


def render(headers, rows, markdown):
    if markdown:
        lines = ["| " + " | ".join(headers) + " |",
                 "|" + "|".join("---" if i == 0 else "---:" for i in range(len(headers))) + "|"]
        lines += ["| " + " | ".join(r) + " |" for r in rows]
        return "\n".join(lines)
    widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(headers)]
    def line(cells):
        return "  ".join(c.ljust(widths[0]) if i == 0 else c.rjust(widths[i])
                         for i, c in enumerate(cells))
    return "\n".join([line(headers), line(["-" * w for w in widths])] + [line(r) for r in rows])


def plot(fig, png):
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        sys.exit("report.py: gnuplot not found (scripts/deps --plot installs it)")
    with tempfile.NamedTemporaryFile("w", suffix=".dat", delete=False) as data:
        for n in (1, 2, 4, 8, 15):
            ours = fig.get("open_threads_%d" % n)
            peer = fig.get("open_threads_%d" % n, "peer")
            if ours is not None and peer is not None:
                data.write("%d %f %f\n" % (n, ours / 1e3, peer / 1e3))
    script = "\n".join([
        "set terminal png size 800,500",
        "set output '%s'" % png,
        "set title 'Enclave open + destroy of a 32-byte secret: throughput against threads'",
        "set xlabel 'threads in one process'",
        "set ylabel 'thousand opens per second'",
        "set xtics (1, 2, 4, 8, 15)",
        "set yrange [0:*]",
        "set key bottom right",
        "set grid",
        "plot '%s' using 1:2 with linespoints lw 2 title 'orvane', \\" % data.name,
        "     '' using 1:3 with linespoints lw 2 title 'libsodium-built open'",
    ])
    subprocess.run([gnuplot], input=script, text=True, check=True)
    print("wrote %s" % png)


def main(argv):
    args = argv[1:]
    markdown = "--markdown" in args
    png = None
    if "--plot" in args:
        png = args[args.index("--plot") + 1]
    paths = [a for i, a in enumerate(args)
             if not a.startswith("--") and (i == 0 or args[i - 1] != "--plot")]
    if len(paths) != 1:
        sys.exit(__doc__)
    doc, samples, paired = load(paths[0])
    fig = Figures(samples, paired)
    reps = max((len(v) for v in samples.values()), default=0)
    ctx = doc.get("context", {})
    print("%d repetitions, interleaved; medians. %s CPUs at %s MHz, load %s." % (
        reps, ctx.get("num_cpus", "?"), ctx.get("mhz_per_cpu", "?"),
        " ".join("%.2f" % x for x in ctx.get("load_avg", []))))
    print()
    print(render(["operation", "orvane", "libsodium", "ratio", "floor", "beyond floor"],
                 build(fig), markdown))
    print()
    print("ratio: orvane's cost over libsodium's (below 1: orvane is faster). floor: the system "
          "calls and page faults\nthe operation must make, made raw in the same run. beyond "
          "floor: the share of orvane's time spent above it.")
    print()
    print(render(["target", "measured", ""], targets(fig), markdown))
    if png:
        plot(fig, png)


if __name__ == "__main__":
    main(sys.argv)
