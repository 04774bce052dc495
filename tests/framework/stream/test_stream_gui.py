"""Live plots in GUI frames: Tk under a virtual display, Qt with PySide6 on the offscreen platform.

Each scenario runs in a fresh interpreter: choosing a GUI back end switches the plotting library for the
whole process.
"""
import os
import select
import shutil
import subprocess
import sys
import time

import pytest

FIXTURES = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(__file__))), "fixtures")

PRELUDE = """
import sys
sys.path.insert(0, %r)
import fake_master, host_api
from stream_fakes import StreamMaster, H, B
H.CommonDriverManager.iodd = host_api.ApiObject()
B.globalStat = H.Statistics([])
fam = fake_master.FakeFamily()
m = fam.master(cls=StreamMaster)
m.startAnswer = (-1, 20)

def run_stream():
    line = m._pdPlot[0][0]
    B.sleep(0.6)
    assert len(line.get_xdata()) > 3, line.get_xdata()
    table = m.streamProcessDataStop()
    assert m._plotUpdateTimer is None and len(table.rows) > 3
""" % FIXTURES


def run(run_python, code, env):
    from tarnvik.base import _KavrelBase as K
    root = os.path.dirname(os.path.dirname(os.path.dirname(K.__file__)))
    done = subprocess.run([sys.executable, "-c", PRELUDE + code], env=dict(os.environ, PYTHONPATH=root, **env),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and done.stdout.strip().endswith("OK"), done.stderr[-2000:]


@pytest.fixture
def display():
    if shutil.which("Xvfb") is None:
        pytest.skip("Xvfb is not installed")
    pytest.importorskip("tkinter")
    # Xvfb picks a free display and writes its number once it serves it: test processes side by side get
    # displays of their own.
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0", "800x600x24"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(write_end,))
    os.close(write_end)
    number = b""
    deadline = time.monotonic() + 60
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        if select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))[0]:
            got = os.read(read_end, 16)
            if not got:
                break
            number += got
    os.close(read_end)
    if not number.strip().isdigit():
        proc.kill()
        proc.wait(10)
        pytest.skip("Xvfb did not start")
    yield ":%d" % int(number)
    proc.terminate()
    proc.wait(10)


def test_tk_frame(run_python, display):
    run(run_python, """
import tkinter
root = tkinter.Tk()
frame = tkinter.Frame(root)
frame.pack()
tkinter.Label(frame, text="old").pack()
m.streamProcessDataStart(1, plot=frame, sampleTimeMs=20)
assert B._plotBackend.isTk() and B._numPlotApps == 1
assert isinstance(m._plotUpdateTimer, list) and m._plotRoot is root
canvas, = m.getPlotCanvas()
assert canvas.get_tk_widget().master is frame
assert not any(isinstance(w, tkinter.Label) for w in frame.winfo_children())
run_stream()
m.streamProcessDataStart(1, plot=frame, sampleTimeMs=20)
assert m.getPlotCanvas() == [canvas]
run_stream()
try:
    B.setPlotBackend("PySide6", True)
except Exception:
    pass
root.destroy()
print("OK")
""", {"DISPLAY": display})


def test_qt_frame(run_python):
    pytest.importorskip("PySide6.QtWidgets")
    run(run_python, """
from PySide6 import QtWidgets
import tkinter
app = QtWidgets.QApplication([])
frame = QtWidgets.QFrame()
m.streamProcessDataStart(1, plot=frame, sampleTimeMs=20)
assert B._plotBackend.isQt() and B._numPlotApps == 1
assert isinstance(m._plotUpdateTimer, B.QtCore.QTimer)
canvas, = m.getPlotCanvas()
assert canvas.parent() is frame
run_stream()
m.streamProcessDataStart(1, plot=frame, sampleTimeMs=20)
assert m.getPlotCanvas() == [canvas]
run_stream()

class FakeTkFrame:
    pass
FakeTkFrame.__name__ = FakeTkFrame.__qualname__ = "Frame"
FakeTkFrame.__module__ = "tkinter"
try:
    m._plotConv(FakeTkFrame(), {})
except H.DriverException as e:
    assert str(e) == "Cannot plot on Tk frame. Backend is 'PySide6'", str(e)
else:
    raise AssertionError("no failure")
print("OK")
""", {"QT_QPA_PLATFORM": "offscreen"})
