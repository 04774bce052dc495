"""Every exit scenario (tests/fixtures/exit_scenarios.py) in several child interpreters that end while daemon
threads are inside the package: each run must exit with 0 and write nothing to stderr.

TARNVIK_EXIT_RUNS sets the runs per scenario, TARNVIK_EXIT_JOBS how many run at once."""
import os

import pytest

import exit_harness

RUNS = int(os.environ.get("TARNVIK_EXIT_RUNS", "6"))
JOBS = int(os.environ.get("TARNVIK_EXIT_JOBS", "4"))


# No time-out of the test's own: the harness tells a hung child from a slow one (see exit_harness.py).
@pytest.mark.timeout(0)
@pytest.mark.parametrize("name", exit_harness.names())
def test_interpreter_exit_with_threads_inside(name):
    outcomes = exit_harness.run(name, RUNS, JOBS)
    bad = [o for o in outcomes if o]
    assert not bad, "%s: %d of %d runs ended badly %s; first: %s\n%s" % (
        name, len(bad), RUNS, dict(exit_harness.summary(outcomes)), bad[0][0], bad[0][1])
