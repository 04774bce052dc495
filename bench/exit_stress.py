"""Interpreter exit while daemon threads are inside the package's calls: how many runs end badly.

The scenarios are those of the tests (tests/fixtures/exit_scenarios.py, run by tests/fixtures/exit_harness.py):
each starts daemon threads that keep calling into the package, lets them run, and ends the interpreter. A run
is bad when the child does not exit with 0 and an empty stderr.

Run by hand: PYTHONPATH=build/pkg python3 bench/exit_stress.py [--runs 200] [--jobs 4] [--show 1] [scenario ...]

--switch 1e-5 --jitter 0.03 find references left across a call into Python far sooner: a short switch interval
parks the threads inside Python code, where exit ends them, and the jitter varies the moment of exit.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures"))

import exit_harness  # noqa: E402


def main():
    names = exit_harness.names()
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--timeout", type=float, default=exit_harness.CHILD_TIMEOUT)
    parser.add_argument("--switch", type=float, help="the children's switch interval (s)")
    parser.add_argument("--jitter", type=float, help="end each child up to this much later (s), at random")
    parser.add_argument("--show", type=int, default=0, help="print the stderr of this many bad runs per scenario")
    parser.add_argument("scenarios", nargs="*", default=names, help=" ".join(names))
    opts = parser.parse_args()
    unknown = [n for n in opts.scenarios if n not in names]
    if unknown:
        parser.error("unknown scenario %s; known: %s" % (", ".join(unknown), ", ".join(names)))
    env = exit_harness.child_env()
    if opts.switch:
        env["TARNVIK_EXIT_SWITCH"] = repr(opts.switch)
    if opts.jitter:
        env["TARNVIK_EXIT_JITTER"] = repr(opts.jitter)
    total = 0
    for name in opts.scenarios:
        outcomes = exit_harness.run(name, opts.runs, opts.jobs, env, opts.timeout)
        bad = exit_harness.summary(outcomes)
        total += sum(bad.values())
        detail = ", ".join("%s: %d" % kv for kv in sorted(bad.items()))
        print("%-12s %4d of %d runs ended badly%s" % (name, sum(bad.values()), opts.runs,
                                                     " (" + detail + ")" if detail else ""), flush=True)
        for what, err in [o for o in outcomes if o][:opts.show]:
            print("    %s:\n        %s" % (what, err.strip().replace("\n", "\n        ")), flush=True)
    return 1 if total else 0


if __name__ == "__main__":
    sys.exit(main())
