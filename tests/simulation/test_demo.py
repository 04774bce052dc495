"""The README's demo runs on the simulated master in a fresh interpreter."""
import os
import re

from runners import run_python

DEMO = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "demo.py")


def test_demo_runs(tmp_path):
    proc = run_python("""
        import runpy, sys
        sys.argv = [%r]
        runpy.run_path(%r, run_name="__main__")
    """ % (DEMO, os.path.abspath(DEMO)), cwd=str(tmp_path), plotting=True)
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout
    assert "page 1: vendor ID 0x" in out and "IODD-less Simulator" in out
    assert "ISDU 24 (application-specific tag) written and read back: 'demo'" in out
    assert "event 0x8CA0 WARNING APPEARED from DEVICE" in out
    assert re.search(r"stream: \d+ samples every 20 ms", out) and out.rstrip().endswith("done")
    rows = (tmp_path / "pd_stream.tsv").read_text().splitlines()
    assert rows[0].split("\t") == ["time", "PD (bytes)"] and len(rows) >= 26
    assert rows[1].split("\t")[1] == "00 00" and rows[1].split("\t")[0].count(":") == 2
    assert (tmp_path / "pd_stream.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
