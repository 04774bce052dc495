"""The user's guide: every Python block of docs/guide.md runs, bench by bench, against the family's fake."""
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GUIDE = os.path.join(ROOT, "docs", "guide.md")
sys.path.insert(0, os.path.join(ROOT, "tools"))

import guide_snippets  # noqa: E402
import guide_bench  # noqa: E402


def test_every_bench_of_the_guide_has_a_fake():
    assert sorted(guide_snippets.benches(GUIDE)) == sorted(guide_bench.BENCHES)


@pytest.mark.parametrize("bench", sorted(guide_bench.BENCHES))
def test_guide_snippets_run(bench, tmp_path):
    # The snippets find the clone's examples/ folder as the guide says, not through this interpreter's path.
    path = [p for p in sys.path if p and os.path.basename(os.path.normpath(p)) != "examples"]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    done = subprocess.run([sys.executable, os.path.join(ROOT, "tests", "fixtures", "guide_bench.py"), GUIDE, bench],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    # The guide's logging set-up prints the package's errors to stderr: a snippet that logs one fails too.
    assert (done.returncode, done.stderr) == (0, ""), done.stderr[-3000:]


def test_a_python_block_without_a_bench_is_refused(tmp_path):
    guide = tmp_path / "guide.md"
    guide.write_text("text\n```python\nprint(1)\n```\n")
    with pytest.raises(ValueError, match="without bench"):
        guide_snippets.snippets(str(guide))


def test_the_guide_shows_an_event_callback_on_the_simulator():
    code = "\n".join(code for _, code in guide_snippets.benches(GUIDE)["sim"])
    assert "setEventCallback(1, on_event, EventArgs())" in code and "triggerEvent(" in code
