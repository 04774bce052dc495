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


def goal_table_module():
    import importlib.util
    spec = importlib.util.spec_from_file_location("goal_table", os.path.join(ROOT, "bench", "goal_table.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def run_bench_script(*args):
    return subprocess.run([sys.executable, *args], cwd=ROOT, capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))


def test_the_goal_table_runs_the_benches_of_the_readmes_table():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        rows = [line for line in f.read().splitlines() if line.startswith("| `bench_")]
    in_readme = re.findall(r"`(bench_\w+\.py)`", "\n".join(row.split("|")[1] for row in rows))
    assert [name for name, _ in goal_table_module().BENCHES] == in_readme


@pytest.mark.parametrize("script", [name for name, _ in goal_table_module().BENCHES])
def test_each_bench_of_the_goal_table_writes_its_figures_with_json(script):
    done = run_bench_script(os.path.join("bench", script), "--help")
    assert done.returncode == 0, done.stderr[-2000:]
    assert "--json FILE" in done.stdout


def test_the_goal_table_prints_the_goals_of_quick_runs():
    cpus = ",".join(map(str, sorted(os.sched_getaffinity(0))))
    done = run_bench_script("bench/goal_table.py", "--runs", "1", "--quick", "--benches",
                            "bench_nubix_ip.py,bench_nubix_ble.py,bench_sim.py", "--cpus", cpus)
    assert done.returncode == 0, done.stderr[-2000:]
    lines = done.stdout.splitlines()
    assert lines[0].startswith("Python %d.%d." % sys.version_info[:2]) and "1 run of each bench" in lines[0]
    rows = [[cell.strip() for cell in line.split("|")[1:-1]] for line in lines if line.startswith("| ")]
    assert rows[0][:3] == ["bench", "goal row", "goal"]
    figures = {row[1]: row for row in rows[1:]}
    assert set(figures) == {"Nubix IP read / raw exchange", "Nubix BLE read / raw exchange", "Sim facade read / hex()",
                            "Sim 4 masters in turn / one"}
    nubix = figures["Nubix IP read / raw exchange"]
    assert nubix[0] == "`bench_nubix_ip.py`" and nubix[2] == "at most 1.15×"
    assert re.fullmatch(r"\d+\.\d\d×", nubix[3]) and nubix[4] in ("yes", "no")
    assert re.fullmatch(r"Nubix UDP -?\d+\.\d", nubix[5])
    assert figures["Sim facade read / hex()"][2] == "at most 20.0×"


def test_the_goal_table_refuses_a_bench_outside_the_table():
    done = run_bench_script("bench/goal_table.py", "--runs", "1", "--benches", "bench_dead_master.py")
    assert done.returncode == 2 and "not in the goal table: bench_dead_master.py" in done.stderr
