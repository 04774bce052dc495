import collections
import datetime

import matplotlib.pyplot as plt
import numpy as np
import pytest
from matplotlib.animation import FuncAnimation
from matplotlib.figure import Figure

from stream_fakes import B, FakeIodd, H, M

# The animation form is never rendered with the Agg back end; the tests call the redraw themselves.
pytestmark = pytest.mark.filterwarnings("ignore:Animation was deleted without rendering")


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


@pytest.mark.parametrize("x, text", [(0, "00:00"), (59.9, "00:59"), (61, "01:01"), (3599, "59:59"), (6000, "100:00")])
def test_minutes_format(x, text):
    assert M._minutesFormat(x, 3) == text


def test_time_format():
    ts = datetime.datetime(2024, 5, 6, 7, 8, 9, 500000).timestamp()
    assert M._timeFormat(ts, None) == "07:08:09"


def test_conv_new_figure_and_kwargs(master):
    kw = {}
    fig = master._plotConv(None, kw)
    assert isinstance(fig, Figure) and kw == {"layout": "constrained"}
    assert fig.get_layout_engine() is not None
    kw = {"layout": "tight"}
    assert master._plotConv(7, kw) is plt.figure(7)
    assert kw == {"layout": "tight"}


def test_conv_figure_is_cleared_axes_unchanged(master):
    fig = Figure()
    ax = fig.add_subplot()
    assert master._plotConv(fig, {}) is fig and fig.axes == []
    fig2 = Figure()
    ax2 = fig2.add_subplot()
    ax2.plot([1], [2])
    assert master._plotConv(ax2, {}) is ax2 and len(ax2.lines) == 1


def test_conv_frame_on_wrong_backend(master, monkeypatch):
    class Frame:
        pass
    monkeypatch.setattr(B, "isPlotFrame", staticmethod(lambda o: isinstance(o, Frame)))
    monkeypatch.setattr(B, "_isTkType", staticmethod(lambda t: "Frame" in t))
    with pytest.raises(H.DriverException, match=r"Cannot plot on Tk frame. Backend is 'auto'"):
        master._plotConv(Frame(), {})
    assert master.getPlotCanvas() == []


def test_plot_setup_default(master, counters):
    fig = Figure()
    master.streamProcessDataStart(1, fig, sampleTimeMs=20000, timedSampling=False)
    try:
        entry = master._pdPlot[0]
        line = entry[0]
        assert entry[1:] == ["index", "value"]
        assert line.axes.get_xlabel() == "index" and line.axes.get_title() == ""
        assert line.figure is fig and isinstance(master._plotQueues[line], collections.deque)
        assert isinstance(master._plotUpdateTimer, FuncAnimation)
        assert counters() == (1, 1)
    finally:
        master.streamProcessDataStop()
    assert master._plotUpdateTimer is None and counters() == (0, 0) and master._plotQueues == {}


def test_plot_text_and_matlab_names(master):
    fig = Figure()
    iodd = FakeIodd(record=[("Temp value", "T"), ("b", "T")])
    with pytest.raises(ValueError, match="Invalid y-data name"):
        # Converted names are checked against the stream columns.
        master.streamProcessDataStart(1, plot=[fig, "time", "Temp value"], iodd=iodd, matlabFieldNaming=True,
                                      sampleTimeMs=20000, timedSampling=False)
    ax = fig.axes[0]
    assert ax.get_title() == "Temp value" and ax.get_xlabel() == "time"


def test_record_split_into_subplots(master):
    fig = Figure()
    iodd = FakeIodd(record=[(k, "T") for k in "abcde"])
    master.streamProcessDataStart(1, plot=fig, iodd=iodd, maxPlotRows=2, sampleTimeMs=20000, timedSampling=False)
    try:
        axes = fig.axes
        assert len(axes) == 5
        assert axes[0].get_subplotspec().get_geometry()[:2] == (2, 3)
        assert [e[2] for e in master._pdPlot] == list("abcde")
        assert [ax.get_title() for ax in axes] == list("abcde")
    finally:
        master.streamProcessDataStop()


def test_one_item_record_default_plot(master):
    fig = Figure()
    master.streamProcessDataStart(1, plot=fig, iodd=FakeIodd(record=[("only", "T")]), sampleTimeMs=20000,
                                  timedSampling=False)
    try:
        assert master._pdPlot[0][2] == "only"
    finally:
        master.streamProcessDataStop()


def test_long_title_is_shortened(master):
    name = "x" * 41 + " tail part of name"
    assert len(name) == 59
    fig = Figure()
    master.streamProcessDataStart(1, plot=[fig, "index", name], iodd=FakeIodd(record=[(name, "T"), ("b", "T")]),
                                  sampleTimeMs=20000, timedSampling=False)
    try:
        title = fig.axes[0].get_title()
        assert title == name[:54 - len("tail part of name")] + "..." + "tail part of name"
    finally:
        master.streamProcessDataStop()


def test_figure_without_axes_and_window(master):
    fig = Figure()
    master.streamProcessDataStart(1, plot=[fig, None, "value", 100], sampleTimeMs=20000, timedSampling=False)
    try:
        assert fig.axes[0].get_xlim() == (1, 100)
    finally:
        master.streamProcessDataStop()


@pytest.fixture
def plotting(master):
    def start(plot, iodd=None):
        master.streamProcessDataStart(1, plot=plot, iodd=iodd, sampleTimeMs=20000, timedSampling=False)
        return master
    yield start
    if master._pdTimer:
        master.streamProcessDataStop()


def push(m, *items):
    for item in items:
        m.buffer.put(item)
    return m.readStreamProcessData()


def test_queues_and_redraw(plotting):
    m = plotting([Figure(), "index", "value"])
    line = m._pdPlot[0][0]
    push(m, b"\x00\x05", b"\x00\x07")
    xy = m._plotQueues[line][0]
    assert list(xy[0]) == [1, 2] and list(xy[1]) == [5, 7]
    m._updatePlots(1)
    assert list(line.get_ydata()) == [5, 7] and len(m._plotQueues[line]) == 0
    push(m, b"\x00\x09")
    m._updatePlots()
    assert list(line.get_xdata()) == [1, 2, 3] and list(line.get_ydata()) == [5, 7, 9]


def test_window_keeps_last_values(plotting):
    m = plotting([Figure(), None, "value", 5])
    line = m._pdPlot[0][0]
    push(m, *[bytes([i]) for i in range(7)])
    xy = m._plotQueues[line][0]
    assert list(xy[0]) == [1, 2, 3, 4, 5] and list(xy[1]) == [2, 3, 4, 5, 6]
    m._updatePlots()
    push(m, b"\x09", b"\x0a")
    xy = m._plotQueues[line][0]
    assert list(xy[1]) == [4, 5, 6, 9, 10]


def test_text_values_become_categories(plotting):
    values = iter(["A", "B", "A", "C"])
    iodd = FakeIodd(record=None, decode=lambda d, n: next(values))
    m = plotting([Figure(), "index", "value"], iodd)
    line = m._pdPlot[0][0]
    push(m, b"1", b"2", b"3")
    assert list(m._plotQueues[line][0][1]) == [0, 1, 0]
    push(m, b"4")
    assert m._plotCategories[line] == ["A", "B", "C"]
    m._updatePlots()
    assert [t.get_text() for t in line.axes.get_yticklabels()] == ["A", "B", "C"]


def test_seconds_axis_uses_the_row_time(plotting):
    m = plotting([Figure(), "seconds", "value"])
    line = m._pdPlot[0][0]
    push(m, b"\x01")
    x = m._plotQueues[line][0][0][0]
    assert x == pytest.approx((m._pdTable.rows[0][0] - m._pdInitialTime).total_seconds())


def test_update_without_data_and_reentry(plotting):
    m = plotting([Figure(), "index", "value"])
    line = m._pdPlot[0][0]
    m._updatePlots()
    assert np.isnan(line.get_ydata()).all()
    m._plotCbAct = True
    push(m, b"\x03")
    m._updatePlots()
    assert len(m._plotQueues[line]) == 1
    m._plotCbAct = False


def test_update_after_stream_end_stops_timer(plotting, api):
    m = plotting([Figure(), "index", "value"])
    timer = m._pdTimer
    m._pdTimer = None
    m._updatePlots()
    assert m._plotUpdateTimer is None
    m._pdTimer = timer
    m._stopPlotUpdateTimer()


def test_drawing_failure_is_logged(plotting, api):
    m = plotting([Figure(), "index", "value"])
    line = m._pdPlot[0][0]
    push(m, b"\x01")
    line.figure.canvas.draw_idle = lambda: 1 / 0
    m._updatePlots()
    assert api._logger.lines("warning")[-1].startswith("Failed to update plot drawing: division by zero")
    assert not m._plotMutex.locked() and m._plotCbAct is False


def test_plot_lock_not_obtained(plotting, api):
    m = plotting([Figure(), "index", "value"])
    m._plotMutex.acquire()
    try:
        push(m, b"\x01")
    finally:
        m._plotMutex.release()
    assert api._logger.lines("debugSendRecv")[-1] == "Stream plot failed to get lock: 127.0.0.1"
    assert m._plotDataAvail is False


def test_headless_plot_keeps_the_backend(master):
    assert B._plotBackend.isAuto()
    master.streamProcessDataStart(1, plot=Figure(), sampleTimeMs=20000, timedSampling=False)
    master.streamProcessDataStop()
    assert B._plotBackend.isAuto()


def test_stop_timer_forms(master):
    calls = []

    class Window:
        def after_cancel(self, ident):
            calls.append(ident)
    master._plotUpdateTimer = [Window(), "id-1"]
    master._stopPlotUpdateTimer()
    master._stopPlotUpdateTimer()
    assert calls == ["id-1"] and master._plotUpdateTimer is None


def test_no_matplotlib(master, monkeypatch):
    from tarnvik.base import _KavrelBase as K
    monkeypatch.setattr(K, "plt", None)
    with pytest.raises(H.VarneloException, match="Please install `matplotlib` library"):
        master.streamProcessDataStart(1, plot=True)
    assert master._pdTimer is None
