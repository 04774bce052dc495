"""The README's instruction counts: every case of bench/count_reads.py runs (here without valgrind, a few calls)."""
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "bench", "count_reads.py")


def run(*args):
    return subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))


CASES = run("--list").stdout.split()


def test_the_list_names_the_cases_of_every_family():
    assert {c.split("-")[0] for c in CASES} == {"tmg", "turck", "ifm", "ifmmodel", "iq2", "tmgusb", "nubix", "sim", "sim256"}


@pytest.mark.parametrize("case", CASES)
def test_each_case_runs(case):
    done = run(case, "--number", "3")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [case, "3"]
