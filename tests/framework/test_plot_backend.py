import sys
import types

import pytest

from tarnvik.base import _KavrelBase as K

H = K.Halvix
B = K.IoddBaseDriver
P = K.PlotBackendEnum


@pytest.fixture(autouse=True)
def plot_state(monkeypatch):
    saved = {n: getattr(B, n) for n in ("_plotBackend", "FigureCanvas", "QtCore", "_numPlotApps",
                                        "_numStreamPlottingActive")}
    had_tk = "tk" in vars(B)
    tk = getattr(B, "tk", None)
    yield
    for n, v in saved.items():
        setattr(B, n, v)
    if had_tk:
        B.tk = tk
    elif "tk" in vars(B):
        del B.tk


class FakeMpl:
    def __init__(self, fail=()):
        self.used, self.fail = [], set(fail)

    def use(self, name, force=False):
        if name in self.fail:
            raise ImportError("cannot switch to " + name)
        self.used.append((name, force))


def module(name, **attrs):
    mod = types.ModuleType(name)
    mod.__dict__.update(attrs)
    return mod


class TkCanvas:
    pass


class QtCanvas:
    pass


@pytest.fixture
def toolkits(monkeypatch):
    """Fake Tk, PySide6 and PyQt6 toolkits with their canvas modules; tests block some with None."""
    mods = {
        "tkinter": module("tkinter", _default_root=None),
        "matplotlib.backends.backend_tkagg": module("backend_tkagg", FigureCanvasTkAgg=TkCanvas),
        "PySide6": module("PySide6", QtCore=module("PySide6.QtCore")),
        "PyQt6": module("PyQt6", QtCore=module("PyQt6.QtCore")),
        "matplotlib.backends.backend_qtagg": module("backend_qtagg", FigureCanvasQTAgg=QtCanvas),
    }
    for name, mod in mods.items():
        monkeypatch.setitem(sys.modules, name, mod)
    mpl = FakeMpl()
    monkeypatch.setattr(K, "matplotlib", mpl)
    mods["mpl"] = mpl
    return mods


def frame_type(module_name, qualname):
    return type(qualname, (), {"__module__": module_name, "__qualname__": qualname})


@pytest.mark.parametrize("text, member", [("qt6", P.QT6), ("QT6", P.QT6), ("Qt6", P.QT6), ("TK", P.TK),
                                          ("tk", P.TK), ("PYSIDE6", P.PySide6), ("pyside6", P.PySide6)])
def test_texts_select_back_ends(toolkits, text, member):
    B.setPlotBackend(text)
    assert B.getPlotBackend() is member


@pytest.mark.parametrize("text", ["tkinter", "PyQt6", "", "Tk "])
def test_invalid_texts(toolkits, text):
    with pytest.raises(H.VarneloException) as ei:
        B.setPlotBackend(text)
    assert ei.value.message == "Invalid plot backend: " + text and ei.value.code == -1


def test_auto_without_init_imports_nothing(toolkits, monkeypatch):
    B.setPlotBackend("tk")
    assert B.FigureCanvas is TkCanvas and B.tk is toolkits["tkinter"] and B.QtCore is None
    for name in ("tkinter", "PySide6", "PyQt6"):
        monkeypatch.setitem(sys.modules, name, None)
    B.setPlotBackend("AUTO")
    assert B.getPlotBackend() is P.AUTO and B.FigureCanvas is TkCanvas
    assert toolkits["mpl"].used == [("TkAgg", True)]


def test_member_without_init_fails_with_the_attribute_error(toolkits):
    with pytest.raises(AttributeError):
        B.setPlotBackend(P.TK)
    B.setPlotBackend(P.TK, True)
    assert B.getPlotBackend() is P.TK


def test_frames_select_their_back_end_with_init(toolkits):
    B.setPlotBackend(frame_type("tkinter", "Frame")(), init=True)
    assert B.getPlotBackend() is P.TK
    B.setPlotBackend(frame_type("PySide6.QtWidgets", "QFrame")(), init=True)
    assert B.getPlotBackend() is P.PySide6 and B.QtCore is toolkits["PySide6"].QtCore and B.tk is None
    B.setPlotBackend(frame_type("PyQt6.QtWidgets", "QFrame")(), init=True)
    assert B.getPlotBackend() is P.QT6 and B.QtCore is toolkits["PyQt6"].QtCore and B.FigureCanvas is QtCanvas


@pytest.mark.parametrize("obj", [frame_type("tkinter.ttk", "Frame")(), type("Sub", (frame_type("tkinter", "Frame"),), {})(),
                                 3])
def test_other_objects_are_no_plot_frames(toolkits, obj):
    with pytest.raises(H.VarneloException) as ei:
        B.setPlotBackend(obj, init=True)
    assert ei.value.message == "Invalid plot frame: " + str(type(obj))


def test_is_plot_frame_and_canvas(toolkits):
    assert B.isPlotFrame(frame_type("tkinter", "Frame")())
    assert B.isPlotFrame(frame_type("PyQt6.QtWidgets", "QFrame")())
    for obj in (None, 1, 2.5, "tkinter.Frame"):
        assert B.isPlotFrame(obj) is False
    B.FigureCanvas = None
    assert B.isPlotCanvas(TkCanvas()) is False
    B.setPlotBackend("tk")
    assert B.isPlotCanvas(type("Mine", (TkCanvas,), {})()) is True and B.isPlotCanvas(QtCanvas()) is False
    assert B._isTkType("<class 'tkinter.Frame'>") and not B._isTkType("<class 'tkinter.ttk.Frame'>")
    assert B._isQtType("<class 'PyQt6.QtWidgets.QFrame'>") and B._isQtType("<class 'PySide6.QtWidgets.QFrame'>")
    assert B._isPySide6Type("x 'PySide6.QtWidgets.QFrame'") and not B._isQt6Type("x 'PySide6.QtWidgets.QFrame'")


def test_no_change_while_plots_are_active(toolkits):
    B.setPlotBackend("tk")
    B._numStreamPlottingActive = 1
    with pytest.raises(H.VarneloException, match="^Cannot change plot backend while plots are active$"):
        B.setPlotBackend("qt6")
    B.setPlotBackend("tk")
    assert toolkits["mpl"].used == [("TkAgg", True), ("TkAgg", True)]


def test_auto_with_init_takes_the_first_available(toolkits, monkeypatch):
    monkeypatch.setitem(sys.modules, "tkinter", None)
    B.setPlotBackend(P.AUTO, init=True)
    assert B.getPlotBackend() is P.PySide6 and B.FigureCanvas is QtCanvas
    assert B.QtCore is toolkits["PySide6"].QtCore and B.tk is None
    assert toolkits["mpl"].used == [("QtAgg", True)]


def test_auto_with_nothing_available_changes_nothing(toolkits, monkeypatch):
    for name in ("tkinter", "PySide6", "PyQt6"):
        monkeypatch.setitem(sys.modules, name, None)
    with pytest.raises(H.VarneloException, match="^No plot backend found: install tkinter, PySide6 or Qt6$"):
        B.setPlotBackend("auto", init=True)
    assert B.getPlotBackend() is P.AUTO and B.FigureCanvas is None


@pytest.mark.parametrize("text, blocked, head, tail", [
    ("tk", "tkinter", "Please install `Tk` library to use the plot backend Tk:\n",
     "\n For Linux install python3-tk package or similar."),
    ("pyside6", "PySide6", "Please install `PySide6` library to use the plot backend PySide6:\n", ""),
    ("qt6", "PyQt6", "Please install `Qt6` library to use the plot backend Qt6:\n", ""),
])
def test_explicit_request_without_toolkit(toolkits, monkeypatch, text, blocked, head, tail):
    monkeypatch.setitem(sys.modules, blocked, None)
    with pytest.raises(H.VarneloException) as ei:
        B.setPlotBackend(text)
    msg = ei.value.message
    assert msg.startswith(head) and msg.endswith(tail) and blocked in msg
    assert B.getPlotBackend() is P.AUTO


def test_failed_switch_is_never_recorded(toolkits):
    toolkits["mpl"].fail = {"TkAgg"}
    with pytest.raises(H.VarneloException) as ei:
        B.setPlotBackend("tk")
    assert "cannot switch to TkAgg" in ei.value.message
    assert B.getPlotBackend() is P.AUTO and B.FigureCanvas is None
    B.setPlotBackend("auto", init=True)
    assert B.getPlotBackend() is P.PySide6 and B.FigureCanvas is QtCanvas
    assert B.tk is toolkits["tkinter"]


def test_other_switch_failures_reach_the_caller(toolkits):
    def use(name, force=False):
        raise ValueError("bad backend")

    toolkits["mpl"].use = use
    with pytest.raises(ValueError, match="bad backend"):
        B.setPlotBackend("qt6")
    assert B.getPlotBackend() is P.AUTO


def test_real_tk_back_end_on_a_headless_machine():
    mpl = pytest.importorskip("matplotlib")
    pytest.importorskip("tkinter")
    if K.matplotlib is None:
        pytest.skip("plotting library installed after the module was loaded")
    import os
    if os.environ.get("DISPLAY"):
        pytest.skip("a display is available")
    with pytest.raises(H.VarneloException) as ei:
        B.setPlotBackend("tk")
    assert ei.value.message.startswith("Please install `Tk` library to use the plot backend Tk:\n")
    assert B.getPlotBackend() is P.AUTO and B.FigureCanvas is None
    assert mpl.get_backend().lower() != "tkagg"


class Recorder:
    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        def call(*args, **kwargs):
            self.calls.append((name, args))
        return call


def test_sleep_without_plots_blocks(monkeypatch):
    rec = Recorder()
    monkeypatch.setattr(K, "time", rec)
    B._numPlotApps = 0
    B._numStreamPlottingActive = 0
    B.sleep(0.5)
    assert rec.calls == [("sleep", (0.5,))]


def test_sleep_with_qt_runs_a_local_event_loop(monkeypatch):
    events = []

    class Loop:
        def quit(self):
            pass

        def exec(self):
            events.append("exec")

    class Timer:
        @staticmethod
        def singleShot(msec, action):
            events.append(("singleShot", msec, action.__name__))

    B.QtCore = types.SimpleNamespace(QEventLoop=Loop, QTimer=Timer)
    B._plotBackend = P.QT6
    B._numPlotApps = 1
    B.sleep(0.5)
    B.sleep(0.0004)
    assert events == [("singleShot", 500, "quit"), "exec", ("singleShot", 0, "quit"), "exec"]


def test_sleep_with_tk_waits_on_the_root_window(monkeypatch):
    events = []

    class Var:
        def __init__(self, value=None):
            self.value = value

        def set(self, v):
            self.value = v

    class Root:
        def after(self, msec, cb):
            events.append(("after", msec))
            cb()

        def wait_variable(self, var):
            events.append(("wait", var.value))

    B.tk = types.SimpleNamespace(_default_root=Root(), IntVar=Var)
    B._plotBackend = P.TK
    B._numStreamPlottingActive = 1
    B.sleep(0.25)
    assert events == [("after", 250), ("wait", 1)]
    rec = Recorder()
    monkeypatch.setattr(K, "plt", rec)
    B.tk = types.SimpleNamespace(_default_root=None)
    B.sleep(0.3)
    assert rec.calls == [("pause", (0.3,))]


def test_sleep_with_plots_and_auto_returns(monkeypatch):
    rec = Recorder()
    monkeypatch.setattr(K, "time", rec)
    B._plotBackend = P.AUTO
    B._numPlotApps = 2
    B.sleep(1)
    assert rec.calls == []
