"""Runs the benches of the README's goal table `--runs` times on the interpreter that runs this script (the runs of
all benches take turns), and prints one markdown table: each goal's row, its bound, the median of its ratio over
the runs with their least and greatest, and the lean fakes' own cost per exchange (median over the runs).

Each bench is run with `--json FILE` and writes its goal ratios and fakes' costs there. `--cpus 12,13,14` keeps
this process and the benches it starts on those cpus (each bench then keeps itself and its peer on one of them,
see `benchkit.one_cpu`). `--quick` runs each bench with short rounds, to check that the command works: its
figures mean nothing. A bench that fails is named on its row and makes the exit status 1.

Run by hand: python bench/goal_table.py [--runs N] [--cpus N,N,...] [--benches NAME,NAME,...] [--quick]
"""
import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# The benches of the README's goal table, in its order, with the arguments of a quick run.
BENCHES = [
    ("bench_tmg_ip.py", ["--number", "20", "--rounds", "3", "--masters", "8"]),
    ("bench_turck.py", ["--number", "20", "--rounds", "3"]),
    ("bench_ifm_usb.py", ["--number", "20", "--rounds", "3"]),
    ("bench_iq2_isdu.py", ["--number", "20", "--rounds", "3"]),
    ("bench_tmg_usb.py", ["--number", "20", "--rounds", "3"]),
    ("bench_nubix_ip.py", ["--number", "20", "--rounds", "3"]),
    ("bench_nubix_ble.py", ["--number", "60", "--rounds", "3"]),
    ("bench_ifm_master.py", ["--number", "20", "--rounds", "3"]),
    ("bench_ifm_ip.py", ["--number", "10", "--rounds", "3"]),
    ("bench_rest_master_read.py", ["--number", "10", "--rounds", "3"]),
    ("bench_balluff_web.py", ["--number", "10", "--rounds", "3"]),
    ("bench_sim.py", ["--number", "500", "--repeat", "3", "--masters", "1,4"]),
]


def run_bench(script, args, timeout):
    """Runs `script` once with `args`; gives (figures, None) or (None, what went wrong)."""
    fd, path = tempfile.mkstemp(suffix=".json")
    os.close(fd)
    try:
        done = subprocess.run([sys.executable, os.path.join(HERE, script), *args, "--json", path], cwd=ROOT,
                              capture_output=True, text=True, timeout=timeout)
        if done.returncode != 0:
            last = done.stderr.strip().splitlines()[-1:]
            return None, "exit %d: %s" % (done.returncode, last[0] if last else "")
        with open(path, encoding="utf-8") as f:
            return json.load(f), None
    except (OSError, ValueError, subprocess.TimeoutExpired) as e:
        return None, "%s: %s" % (type(e).__name__, e)
    finally:
        os.unlink(path)


def spread(values, fmt):
    if not values:
        return "-"
    if len(values) == 1:
        return fmt % values[0]
    return (fmt + " (" + fmt + "–" + fmt + ")") % (statistics.median(values), min(values), max(values))


def table(benches, results, runs):
    """The markdown lines of the goal table: `results` maps a bench to its runs' figures and failures."""
    lines = ["| bench | goal row | goal | ratio, median of %d run%s (min–max) | met | fake's own cost per exchange, "
             "median (us) |" % (runs, "" if runs == 1 else "s"), "|---|---|---|---|---|---|"]
    for script in benches:
        got, failed = results[script]
        rows, fakes = {}, {}
        for figures in got:
            for g in figures["goals"]:
                rows.setdefault(g["row"], (g["goal"], []))[1].append(g["ratio"])
            for f in figures["fakes"]:
                fakes.setdefault(f["fake"], []).append(f["us"])
        fake_text = "; ".join("%s %.1f" % (name, statistics.median(us)) for name, us in fakes.items()) or "-"
        failure = "; ".join("failed: %s" % f for f in failed)
        if not rows:
            lines.append("| `%s` | %s | | | | %s |" % (script, failure or "no goal figures", fake_text))
            continue
        for i, (row, (bound, ratios)) in enumerate(rows.items()):
            met = "yes" if statistics.median(ratios) <= bound else "no"
            first = i == 0
            note = " (%s)" % failure if failure and first else ""
            lines.append("| %s | %s%s | at most %s× | %s | %s | %s |"
                         % ("`%s`" % script if first else "", row, note,
                            "%.1f" % bound if bound == int(bound) else "%g" % bound, spread(ratios, "%.2f×"), met,
                            fake_text if first else ""))
    return lines


def main():
    ap = argparse.ArgumentParser(description="The README's bench goals, measured on this interpreter.")
    ap.add_argument("--runs", type=int, default=5, help="runs of each bench (default 5)")
    ap.add_argument("--cpus", help="the cpus to run on, comma-separated (this process and the benches)")
    ap.add_argument("--benches", help="only these benches of the table, comma-separated (e.g. bench_sim.py)")
    ap.add_argument("--quick", action="store_true", help="short rounds, to check the command: figures mean nothing")
    ap.add_argument("--timeout", type=float, default=1800, help="seconds one bench run may take")
    args = ap.parse_args()
    if args.runs < 1:
        ap.error("--runs must be at least 1")
    known = [name for name, _ in BENCHES]
    chosen = known
    if args.benches:
        chosen = [b if b.endswith(".py") else b + ".py" for b in args.benches.split(",")]
        unknown = [b for b in chosen if b not in known]
        if unknown:
            ap.error("not in the goal table: %s (it has %s)" % (", ".join(unknown), ", ".join(known)))
    if args.cpus:
        try:
            cpus = {int(c) for c in args.cpus.split(",")}
            os.sched_setaffinity(0, cpus)
        except (ValueError, OSError) as e:
            ap.error("--cpus %s: %s" % (args.cpus, e))
    quick = dict(BENCHES)
    results = {b: ([], []) for b in chosen}
    for n in range(args.runs):
        for script in chosen:
            print("run %d of %d: %s" % (n + 1, args.runs, script), file=sys.stderr, flush=True)
            figures, failure = run_bench(script, quick[script] if args.quick else [], args.timeout)
            if figures is None:
                results[script][1].append(failure)
            else:
                results[script][0].append(figures)
    where = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []
    print("Python %s (%s), %d run%s of each bench%s, cpus %s" % (
        platform.python_version(), sys.executable, args.runs, "" if args.runs == 1 else "s",
        " (quick: the figures mean nothing)" if args.quick else "", ",".join(map(str, where)) or "-"))
    print()
    print("\n".join(table(chosen, results, args.runs)))
    return 1 if any(failed for _, failed in results.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
