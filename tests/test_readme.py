"""The README's commands run as written: each bench command finds the package (run with --help, which imports it
before anything is timed)."""
import os
import re
import shlex
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# A command in backticks that runs a bench script: its environment settings, the interpreter, the script.
COMMAND = re.compile(r"`((?:[A-Z_]+=\S+ )*\S*python3?) (bench/\w+\.py)[^`]*`")


def bench_commands():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        return sorted(set(COMMAND.findall(f.read())))


def test_the_readme_names_its_bench_commands():
    scripts = {script for _, script in bench_commands()}
    assert {"bench/bench_utility.py", "bench/bench_records.py", "bench/exit_stress.py"} <= scripts


@pytest.mark.parametrize("head, script", [c for c in bench_commands() if not c[0].startswith(".venv/")])
def test_a_bench_command_of_the_readme_runs_as_written(head, script):
    import tarnvik.base
    here = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(tarnvik.base.__file__))))
    if here.startswith(ROOT + os.sep) and here != os.path.join(ROOT, "build", "pkg"):
        pytest.skip("the package under test is built elsewhere than the developer loop's build/")
    # The interpreter of the developer loop's active .venv, with only the settings the command gives.
    words = shlex.split(head)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env.update(w.split("=", 1) for w in words[:-1])
    done = subprocess.run([sys.executable, script, "--help"], cwd=ROOT, env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]


def test_the_fresh_machine_bench_command_is_the_venvs_interpreter():
    heads = {head for head, _ in bench_commands() if head.startswith(".venv/")}
    assert heads == {".venv/bin/python"}
