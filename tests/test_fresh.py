"""The README's fresh-machine script: an unsupported interpreter is told so in a sentence, and a `.venv` left by
another interpreter or a failed try is made again."""
import importlib.util
import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture
def fresh(monkeypatch, tmp_path):
    spec = importlib.util.spec_from_file_location("fresh_script", os.path.join(ROOT, "tools", "fresh.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    monkeypatch.setattr(module, "VENV", str(tmp_path / ".venv"))
    monkeypatch.setattr(module, "VENV_PYTHON", str(tmp_path / ".venv" / "bin" / "python"))
    return module


@pytest.mark.parametrize("supported", [((3, 0), (3, 1)), ((9, 0), (9, 9))])
def test_an_unsupported_interpreter_gets_one_sentence(fresh, monkeypatch, capsys, supported):
    monkeypatch.setattr(fresh, "SUPPORTED", supported)
    monkeypatch.setattr(sys, "argv", ["tools/fresh.py", "demo"])
    with pytest.raises(SystemExit) as stop:
        fresh.main()
    assert stop.value.code == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.startswith("tarnvik.base supports Python %d.%d to %d.%d" % (
        supported[0] + supported[1]))
    assert "tools/fresh.py demo" in err and sys.executable in err


# Making a venv installs pip into it, which takes minutes on a loaded machine.
@pytest.mark.timeout(900)
@pytest.mark.parametrize("left", ["broken", "other"])
def test_a_venv_of_another_interpreter_or_a_broken_one_is_made_again(fresh, left, tmp_path):
    bin_dir = tmp_path / ".venv" / "bin"
    bin_dir.mkdir(parents=True)
    python = bin_dir / "python"
    if left == "broken":
        python.write_text("#!/nonexistent/python\n")
    else:
        python.write_text("#!/bin/sh\necho 2.7.18\necho /elsewhere\n")
    python.chmod(0o755)
    fresh.ensure_venv()
    assert fresh.identity(str(python)) == fresh.identity(sys.executable)
    # A second run keeps it.
    cfg = tmp_path / ".venv" / "pyvenv.cfg"
    stamp = os.lstat(cfg).st_ino, os.lstat(cfg).st_mtime_ns
    fresh.ensure_venv()
    assert (os.lstat(cfg).st_ino, os.lstat(cfg).st_mtime_ns) == stamp


def test_the_package_builds_in_the_venv_with_every_build_requirement(fresh, monkeypatch, tmp_path, capsys):
    """pip's throw-away build environment has a new path each run, and pybind11's headers are found inside it:
    every compile line of the kept build folder would change. The build uses .venv, where the build's
    requirements are installed first."""
    import tomllib
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        project = tomllib.load(f)
    venv_python = fresh.VENV_PYTHON
    installed, builds = [], []

    def check_call(cmd, cwd=None):
        assert cmd[0] == venv_python and cmd[1:4] == ["-m", "pip", "install"]
        if any(arg.startswith("-Cbuild-dir=") for arg in cmd):
            builds.append(cmd)
        else:
            assert not builds, "installed after the build: %r" % cmd
            installed.extend(arg for arg in cmd[4:] if not arg.startswith("-"))
        return 0

    monkeypatch.setattr(fresh, "ensure_venv", lambda: None)
    monkeypatch.setattr(fresh.subprocess, "check_call", check_call)
    monkeypatch.setattr(fresh.subprocess, "call", lambda cmd, cwd=None: 0)
    monkeypatch.setattr(sys, "argv", ["tools/fresh.py", "demo"])
    with pytest.raises(SystemExit) as stop:
        fresh.main()
    assert stop.value.code == 0
    assert len(builds) == 1 and "--no-build-isolation" in builds[0]
    # CMake and ninja of the venv: the tools of every build are the same, whichever the machine has.
    cmake = "cmake" + project["tool"]["scikit-build"]["cmake"]["version"]
    assert sorted(installed) == sorted(project["build-system"]["requires"] + [cmake, "ninja"])
    # One line before the build says that it compiles the C++ and how long that takes.
    said = capsys.readouterr().out.splitlines()
    assert len(said) == 1 and "compiles the C++" in said[0] and "minutes" in said[0]


def test_the_tests_run_in_parallel_on_the_cores(fresh, monkeypatch):
    ran = []
    monkeypatch.setattr(fresh, "ensure_venv", lambda: None)
    monkeypatch.setattr(fresh.subprocess, "check_call", lambda cmd, cwd=None: 0)
    monkeypatch.setattr(fresh.subprocess, "call", lambda cmd, cwd=None: ran.append(cmd) or 0)
    monkeypatch.setattr(fresh.os, "cpu_count", lambda: 6)
    for argv, tail in ((["test"], ["tests"]), (["test", "tests/utility", "-x"], ["tests/utility", "-x"])):
        monkeypatch.setattr(sys, "argv", ["tools/fresh.py"] + argv)
        with pytest.raises(SystemExit):
            fresh.main()
        assert ran.pop() == [fresh.VENV_PYTHON, "-m", "pytest", "-q", "-n", "6"] + tail
