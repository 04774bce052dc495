import concurrent.futures
import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "fixtures"))

# Runs of each exit scenario; a run ends badly rarely enough on old code that one run proves little.
EXIT_RUNS = 6


@pytest.fixture
def run_python():
    """Runs code in a fresh interpreter with this package importable; gives the finished process."""
    import tarnvik.base
    root = os.path.dirname(os.path.dirname(os.path.dirname(tarnvik.base.__file__)))
    env = dict(os.environ, PYTHONPATH=root)

    def run(code, cwd=None):
        return subprocess.run([sys.executable, "-c", code], cwd=cwd, env=env, capture_output=True, text=True,
                              timeout=120)

    return run


@pytest.fixture
def assert_clean_exit(run_python):
    """Fails unless every one of several runs of code ends with status 0 and nothing on stderr.

    The code leaves daemon threads inside this package's calls when the interpreter ends. Before
    Python 3.14 the interpreter ends them by unwinding their stacks, which must not touch Python.
    """

    def check(code, cwd=None, runs=EXIT_RUNS):
        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            done = list(pool.map(lambda _: run_python(code, cwd), range(runs)))
        failures = [(d.returncode, d.stderr[-400:]) for d in done if (d.returncode, d.stderr) != (0, "")]
        assert not failures, "%d of %d runs did not end cleanly: %r" % (len(failures), runs, failures)
        return [d.stdout for d in done]

    return check
