import pytest

from stream_fakes import FakeIodd, H, M


SPEC = dict(scale=10, minDt=1, maxDt=255, minDtTimedMs=0.5)


@pytest.mark.parametrize("ms, timed, expected", [
    (100, None, (10, 10, False)),
    (5, None, (50, 0.1, True)),
    (3000, None, (30000, 0.1, True)),
    (60000, True, (600000, 0.1, True)),
    (0.5, None, (5, 0.1, True)),
    (10, False, (1, 10, False)),
])
def test_sample_time_check(master, ms, timed, expected):
    dt, scale, t = master._checkStreamSetup(ms, timedSampling=timed, **SPEC)
    assert (dt, scale, t) == expected
    assert type(dt) is int


def test_given_true_timed_value_comes_back_unchanged(master):
    assert master._checkStreamSetup(100, timedSampling="yes", **SPEC)[2] == "yes"


@pytest.mark.parametrize("ms, timed, cls, text", [
    (3000, False, H.DriverException, "Too high sample time (max. is 2550 ms, hw=True): 127.0.0.1"),
    (70000, True, H.DriverException, "Too high sample time (max. is 60000.0 ms, hw=False): 127.0.0.1"),
    (0.2, None, H.DriverException, "Too low sample time (min. is 10 ms, hw=True): 127.0.0.1"),
    # No usable number: never a period from an undefined conversion.
    (float("nan"), None, ValueError, "Sample time should be > 0, not NaN"),
    (float("nan"), True, ValueError, "Sample time should be > 0, not NaN"),
    (float("inf"), None, H.DriverException, "Too high sample time (max. is 60000.0 ms, hw=False): 127.0.0.1"),
    (float("inf"), False, H.DriverException, "Too high sample time (max. is 2550 ms, hw=True): 127.0.0.1"),
    (float("-inf"), True, H.DriverException, "Too low sample time (min. is 0.5 ms, hw=False): 127.0.0.1"),
    (2 ** 64, False, H.DriverException, "Too high sample time (max. is 2550 ms, hw=True): 127.0.0.1"),
    (-2 ** 64, None, H.DriverException, "Too low sample time (min. is 10 ms, hw=True): 127.0.0.1"),
    pytest.param(10 ** 400, True, H.DriverException, "Too high sample time (max. is 60000.0 ms, hw=False): 127.0.0.1",
                 id="10**400"),
])
def test_sample_time_refusals(master, ms, timed, cls, text):
    with pytest.raises(cls) as e:
        master._checkStreamSetup(ms, timedSampling=timed, **SPEC)
    assert str(e.value) == text


def test_exact_timed_minimum_is_accepted(master):
    # 0.3 / 0.1 is 2.9999999999999996 in double precision; the stated minimum still passes.
    dt, scale, timed = master._checkStreamSetup(0.3, 10, 1, 255, 0.3, True)
    assert (dt, scale, timed) == (3, 0.1, True)
    assert master._checkStreamSetup(0.35, 10, 1, 255, 0.3, True)[0] == 3


def test_master_without_own_streaming(master):
    with pytest.raises(H.NotSupportedError, match="Hardware streaming not available: 127.0.0.1"):
        master._checkStreamSetup(100, 10, 1, -1, 0.5, False)
    assert master._checkStreamSetup(100, 10, 1, -1, 0.5, True) == (1000, 0.1, True)
    with pytest.raises(H.DriverException, match="Hardware streaming not implemented yet: 127.0.0.1"):
        master._checkStreamSetup(100, 10, 5, 5, 0.5, False)


def test_interface_defaults(family):
    m = family.master()
    assert M.getStreamPdInterval() == 0
    for op, args in [("getStreamingSpec", ()), ("streamProcessDataStartCmd", (1,)),
                     ("parseStreamProcessDataCmd", (b"", False)), ("streamProcessDataStopCmd", ()),
                     ("_hasData", ()), ("getStreamBuffer", ()), ("clearStreamBuffer", ())]:
        with pytest.raises(H.NotImplementedAbstract):
            getattr(M, op)(m, *args)
    assert M.isStreamingActive(m) is False
    assert m.streamProcessDataGetNumErrors() == 0
    assert M._pdStreamEnd is False


def test_header_without_and_with_description(master):
    master._preparePdStream(None, None, "")
    assert master._pdTable.field_names == ["time", "PD (bytes)"]
    master._preparePdStream(None, FakeIodd(), "%H")
    assert master._pdTable.field_names == ["time", "a (UIntegerT)", "b (UIntegerT)"]
    assert master._pdTimeFormat == "%H"
    master._preparePdStream(None, FakeIodd(record=None, name="Temp", type_="IntegerT"), "")
    assert master._pdTable.field_names == ["time", "Temp (IntegerT)"]


def test_description_without_process_data_in(master):
    iodd = FakeIodd()
    iodd._getProcessDataInfoEx = lambda sel, d: None
    with pytest.raises(H.VarneloException, match="No process data in definition available"):
        master._preparePdStream(None, iodd, "")
    assert master._pdTable is None


@pytest.mark.parametrize("x", [None, [1, 2], "seconds", "index", "time", "minutes", "a"])
def test_plot_x_names_that_pass(master, x):
    master._preparePdStream(None, FakeIodd(), "", plot=[[None, x, "b"]])


@pytest.mark.parametrize("entry, text", [
    ([None, "speed", "value"], "Invalid x-data name: 'speed'"),
    ([None, "index", None], "Invalid y-data name: 'None'"),
    ([None, "index", ["a"]], "Invalid y-data name: '['a']'"),
    ([None, "index", "a"], "Invalid y-data name: 'a'"),
])
def test_plot_names_refused_without_description(master, entry, text):
    with pytest.raises(ValueError) as e:
        master._preparePdStream(None, None, "", plot=[entry])
    assert str(e.value) == text
    assert master._pdTable is None


def test_one_item_record_key_is_a_y_name(master):
    master._preparePdStream(None, FakeIodd(record=[("only", "UIntegerT")]), "", plot=[[None, "index", "only"]])


def test_file_header_and_append(master, tmp_path):
    path = tmp_path / "s.txt"
    path.write_text("old\n")
    master._preparePdStream(str(path), FakeIodd(record=[("a\tb", "T"), ('q"x', "T")]), "")
    master._pdFile.close()
    assert path.read_bytes() == b'time\t"a\tb (T)"\t"q""x (T)"\r\n'
    fresh = tmp_path / "new.txt"
    master._preparePdStream(str(fresh), None, "", append=True)
    master._pdFile.close()
    assert fresh.exists() and fresh.read_bytes() == b""


def test_file_that_cannot_be_opened(master, tmp_path):
    with pytest.raises(FileNotFoundError):
        master._preparePdStream(str(tmp_path / "missing" / "x.txt"), None, "%H")
    assert master._pdFile is None and master._pdTimeFormat == ""
    assert master._pdTable.field_names == ["time", "PD (bytes)"]


def test_empty_file_name_opens_nothing(master):
    master._preparePdStream("", None, "")
    assert master._pdFile is None and master._pdWriter is None


def test_set_up_refused_while_streaming(master):
    master._pdTimer = object()
    table = master._pdTable
    with pytest.raises(H.VarneloException, match="Process data streaming already running"):
        master._preparePdStream(None, None, "x")
    assert master._pdTable is table and master._pdTimeFormat == ""
    master._pdTimer = None


def test_is_streaming_active_by_port(master):
    master._pdTimer, master._pdPort = object(), 2
    try:
        assert [master.isStreamingActive(p) for p in (None, 2, 1)] == [True, True, False]
    finally:
        master._pdTimer = None
    assert master.isStreamingActive() is False
