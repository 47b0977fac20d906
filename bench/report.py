#!/usr/bin/env python3
"""Turns the benchmark's JSON output into one table of medians, with ratios and targets.

usage: report.py RESULTS.json [--text] [--plot OUT.png]
       report.py --quiet Q.json --busy B.json [--secret-quiet SQ.json --secret-busy SB.json]
                 [--threads-quiet ANON.json SECRET.json]... [--threads-busy ANON.json SECRET.json]...
                 [--text]

Markdown by default (the README's table as it stands); --text aligns plain columns instead.
The second form is what scripts/bench runs: the same rows measured on a set of pinned cores with
the other cores quiet and busy, in two columns, anonymous memory and secret memory; each
--threads-* pair is one round of the 8-thread open in each memory, run one after the other, and
their ratio is the median of the rounds' ratios.

Benchmarks are named "<row>.<variant>" (variant: ours, peer, floor); threaded ones carry
"/threads:N" as well. For every row the table shows the median over the repetitions of each
variant, the ratio ours/peer, the floor (the fewest system calls and faults the design needs)
and the cost of ours over the floor, (ours - floor) / floor. Every row with a target says
whether it is met.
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
    ("canary_draw", "random draw of a 32 B buffer's 4064 B canary", "time"),
    ("equal_guard_pages", "Equal, two 4 KiB guard pages (peer: sodium_memcmp)", "time"),
    ("open_destroy", "Enclave.Open + Destroy, 32 B", "time"),
    ("open_drop_each", "Enclave.Open + drop, each waited out until wiped, 32 B", "time"),
    ("open_drop_block", "Enclave.Open + drop, 30 in a row, then until all wiped, 32 B", "time"),
    ("new_enclave", "NewEnclave, 32 B", "time"),
    ("view", "View + Destroy of the view", "time"),
    ("stream_read_4096", "SealedStream.Read of 4 KiB from 6 MiB + Destroy (vs held: copy into a new locked buffer)", "time"),
    ("destroy_oldest_10", "Destroy of the oldest, 10 live buffers", "time"),
    ("destroy_oldest_1000", "Destroy of the oldest, 1000 live buffers", "time"),
    ("destroy_oldest_10000", "Destroy of the oldest, 10000 live buffers", "time"),
    ("destroy_random_10", "Destroy of one at random, 10 live buffers", "time"),
    ("destroy_random_1000", "Destroy of one at random, 1000 live buffers", "time"),
    ("destroy_random_10000", "Destroy of one at random, 10000 live buffers", "time"),
    ("purge_10", "Purge, 10 live buffers", "time"),
    ("purge_1000", "Purge, 1000 live buffers", "time"),
    ("open_threads_1", "Open throughput, 1 thread", "rate"),
    ("open_threads_2", "Open throughput, 2 threads", "rate"),
    ("open_threads_4", "Open throughput, 4 threads", "rate"),
    ("open_threads_8", "Open throughput, 8 threads", "rate"),
    ("open_threads_15", "Open throughput, 15 threads", "rate"),
    ("stress_shape", "Stress shape, 20 workers via immediateOpen", "rate"),
]

VARIANTS = ("ours", "peer", "floor", "destroy", "held", "caller", "ours_cpu", "destroy_cpu")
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
        """The cost of ours over the floor: (ours - floor) / floor."""
        reps = [r for r in self.paired.get(row, []) if "ours" in r and "floor" in r]
        if reps:
            return statistics.median((r["ours"] - r["floor"]) / r["floor"] for r in reps)
        o, f = self.get(row), self.get(row, "floor")
        return None if o is None or f is None else (o - f) / f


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
                      "-" if beyond is None else "%+.0f%%" % (100 * beyond)))
    return table


def targets(fig):
    """(target, measured, met/missed) rows; indented rows are what bounds the one above."""
    out = []

    def check(text, value, limit, higher_is_better=False, fmtv="%.2f×"):
        if value is None:
            out.append((text, "not measured", "-"))
            return
        ok = value >= limit if higher_is_better else value <= limit
        out.append((text, fmtv % value, "met" if ok else "missed"))

    def info(text, value, fmtv="%.2f×"):
        out.append((text, "-" if value is None else fmtv % value, ""))

    def pct(v):
        return None if v is None else 100 * v

    def within(a, b, variant="ours"):
        x, y = fig.get(a, variant), fig.get(b, variant)
        return None if x is None or y is None else x / y

    for size, limit in ((32, 1.20), (4096, 0.75), (65536, 0.95)):
        row = "new_destroy_%d" % size
        check("NewBuffer + Destroy %d B vs libsodium ≤ %.2f×" % (size, limit), fig.ratio(row), limit)
        info("  the floor alone vs libsodium", fig.ratio(row, "floor", "peer"))
        info("  orvane beyond the floor", pct(fig.beyond(row)), "%+.0f%%")
    check("Enclave Open + Destroy vs libsodium-built open ≤ 1.20×", fig.ratio("open_destroy"), 1.20)
    info("  the floor alone vs the libsodium-built open", fig.ratio("open_destroy", "floor", "peer"))
    info("  orvane beyond the floor", pct(fig.beyond("open_destroy")), "%+.0f%%")
    check("Open + drop until wiped vs Open + Destroy, side by side ≤ 1.30×",
          fig.ratio("open_drop_block", "ours", "destroy"), 1.30)
    info("  each drop waited out before the next open (the hand-over's latency)",
         fig.ratio("open_drop_each", "ours", "destroy"))
    check("4 KiB read of a 6 MiB sealed stream vs the same 4 KiB copied from a held buffer into a "
          "new locked buffer, side by side ≤ 10×", fig.ratio("stream_read_4096", "ours", "held"), 10.0)
    check("Destroy of the oldest, 10000 live vs 10 live ≤ 1.20×",
          within("destroy_oldest_10000", "destroy_oldest_10"), 1.20)
    info("  the floor's own, 10000 vs 10 raw mappings",
         within("destroy_oldest_10000", "destroy_oldest_10", "floor"))
    check("Destroy of one at random, 10000 live vs 10 live ≤ 1.20×",
          within("destroy_random_10000", "destroy_random_10"), 1.20)
    info("  the floor's own, 10000 vs 10 raw mappings",
         within("destroy_random_10000", "destroy_random_10", "floor"))
    peer = within("open_threads_15", "open_threads_1", "peer")
    check("opens/s, 15 threads / 1 thread ≥ the libsodium-built open's (%s)" %
          ("-" if peer is None else "%.2f×" % peer),
          within("open_threads_15", "open_threads_1"), peer if peer is not None else float("inf"),
          higher_is_better=True)
    eq = fig.ratio("equal_guard_pages")
    info("Equal over two guard pages, times faster than sodium_memcmp",
         None if eq is None else 1 / eq)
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


# The rows measured in both memories, and those of the secret-memory runs.
SECRET_ROWS = [
    ("new_destroy_32", "NewBuffer + Destroy, 32 B, secret memory", "time"),
    ("new_destroy_4096", "NewBuffer + Destroy, 4096 B, secret memory", "time"),
    ("new_destroy_65536", "NewBuffer + Destroy, 65536 B, secret memory", "time"),
    ("open_destroy", "Enclave.Open + Destroy, 32 B, secret memory", "time"),
    ("open_threads_8", "Open throughput, 8 threads, secret memory", "rate"),
]


def figures(path):
    if path is None:
        return None
    doc, samples, paired = load(path)
    return doc, Figures(samples, paired)


def ratio_of(fig, key, kind):
    if fig is None:
        return None
    r = fig.ratio(key)
    if r is not None and kind == "rate":
        r = 1 / r
    return r


def columns(quiet, busy, rows):
    table = []
    for key, label, kind in rows:
        cells = [label]
        seen = False
        for fig in (quiet, busy):
            ours = None if fig is None else fig.get(key)
            peer = None if fig is None else fig.get(key, "peer")
            seen = seen or ours is not None or peer is not None
            r = ratio_of(fig, key, kind)
            cells += [fmt(ours, kind), fmt(peer, kind), "-" if r is None else "%.2f×" % r]
        if seen:
            table.append(tuple(cells))
    return table


def rounds_ratio(pairs):
    """Median over rounds of the secret run's 8-thread open rate over the anonymous run's."""
    ratios = []
    for anon, secret in pairs:
        a, s_ = figures(anon), figures(secret)
        x, y = s_[1].get("open_threads_8"), a[1].get("open_threads_8")
        if x is not None and y:
            ratios.append(x / y)
    return statistics.median(ratios) if ratios else None


def two_targets(quiet, busy, squiet, sbusy, tquiet, tbusy):
    out = []

    def row(text, values, limit, higher=False):
        cells = [text]
        verdicts = []
        for v in values:
            if v is None:
                cells.append("-")
                continue
            cells.append("%.2f×" % v)
            if limit is not None:
                verdicts.append(v >= limit if higher else v <= limit)
        if limit is None:
            cells.append("")
        else:
            cells.append("-" if not verdicts else ("met" if all(verdicts) else "missed"))
        out.append(tuple(cells))

    def both(fn):
        return [fn(quiet), fn(busy)]

    def sboth(fn):
        return [fn(squiet), fn(sbusy)]

    def r(key, a="ours", b="peer"):
        return lambda fig: None if fig is None else fig.ratio(key, a, b)

    row("NewBuffer + Destroy 32 B vs libsodium ≤ 1.12×", both(r("new_destroy_32")), 1.12)
    row("NewBuffer + Destroy 4096 B vs libsodium ≤ 0.67×", both(r("new_destroy_4096")), 0.67)
    row("NewBuffer + Destroy 65536 B vs libsodium ≤ 0.81×", both(r("new_destroy_65536")), 0.81)
    row("Enclave Open + Destroy vs libsodium-built open ≤ 1.15×", both(r("open_destroy")), 1.15)
    row("Open + drop, the caller's time vs Open + Destroy ≤ 1.30×",
        both(r("open_drop_block", "caller", "destroy")), 1.30)
    row("Open + drop, the process's CPU vs Open + Destroy ≤ 1.30×",
        both(r("open_drop_block", "ours_cpu", "destroy_cpu")), 1.30)
    row("  Open + drop until wiped, wall time vs Open + Destroy",
        both(r("open_drop_block", "ours", "destroy")), None)
    row("SealedStream.Read, 4 KiB of 6 MiB vs copying 4 KiB into a new locked buffer ≤ 10×",
        both(r("stream_read_4096", "ours", "held")), 10.0)
    row("secret memory: NewBuffer + Destroy 32 B vs libsodium ≤ 1.30×",
        sboth(r("new_destroy_32")), 1.30)
    row("secret memory: NewBuffer + Destroy 4096 B vs libsodium ≤ 1.00×",
        sboth(r("new_destroy_4096")), 1.00)
    row("secret memory: NewBuffer + Destroy 65536 B vs libsodium ≤ 1.10×",
        sboth(r("new_destroy_65536")), 1.10)
    row("secret memory: 8-thread opens/s over anonymous memory's ≥ 0.70",
        [rounds_ratio(tquiet), rounds_ratio(tbusy)], 0.70, higher=True)
    return out


def main_two(args, markdown):
    def take(flag, n=1):
        vals = []
        while flag in args:
            i = args.index(flag)
            vals.append(tuple(args[i + 1:i + 1 + n]) if n > 1 else args[i + 1])
            del args[i:i + 1 + n]
        return vals

    q, b = take("--quiet"), take("--busy")
    sq, sb = take("--secret-quiet"), take("--secret-busy")
    tq, tb = take("--threads-quiet", 2), take("--threads-busy", 2)
    quiet, busy = figures(q[0] if q else None), figures(b[0] if b else None)
    squiet, sbusy = figures(sq[0] if sq else None), figures(sb[0] if sb else None)
    ctx = (busy or quiet)[0].get("context", {})
    print("Measured on %s CPUs, the benchmark pinned to %s; quiet: nothing else started, busy: "
          "every other CPU spinning (load average %s at the start of the busy run); %s." % (
              ctx.get("num_cpus", "?"), ctx.get("cores", "?"),
              " ".join("%.2f" % x for x in ctx.get("load_avg", [])) or "?",
              "medians of the repetitions, ratios of blocks run side by side"))
    print()
    headers = ["operation", "quiet orvane", "libsodium", "ratio", "busy orvane", "libsodium",
               "ratio"]
    rows = columns(quiet and quiet[1], busy and busy[1], ROWS)
    rows += columns(squiet and squiet[1], sbusy and sbusy[1], SECRET_ROWS)
    print(render(headers, rows, markdown))
    print()
    print(render(["target", "quiet", "busy", ""],
                 two_targets(quiet and quiet[1], busy and busy[1], squiet and squiet[1],
                             sbusy and sbusy[1], tq, tb), markdown))


def main(argv):
    args = argv[1:]
    if "--quiet" in args or "--busy" in args:
        main_two(args, "--text" not in args)
        return
    markdown = "--text" not in args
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
    load_avg = ctx.get("load_avg", [])
    print("Measured on %s CPUs (load average %s at the start of the run), %d repetitions in "
          "random interleaving; medians; the library's buffers in %s memory." % (
              ctx.get("num_cpus", "?"), " ".join("%.2f" % x for x in load_avg) or "?", reps,
              ctx.get("memory", "anonymous")))
    print()
    print(render(["operation", "orvane", "libsodium", "ratio", "floor", "beyond floor"],
                 build(fig), markdown))
    print()
    print("ratio: orvane's cost over libsodium's (below 1: orvane is faster; for throughput, "
          "libsodium's rate over orvane's). floor: the fewest system calls and page faults this "
          "design needs, made raw in the same run (bench/floor.hpp lists them). beyond floor: "
          "(orvane − floor) / floor. Side-by-side rows alternate blocks of 30 operations of each "
          "variant round-robin; the Destroy rows time blocks of 30 destroys.")
    print()
    print(render(["target", "measured", ""], targets(fig), markdown))
    if png:
        plot(fig, png)


if __name__ == "__main__":
    main(sys.argv)
