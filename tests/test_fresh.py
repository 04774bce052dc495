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
