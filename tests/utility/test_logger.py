import datetime as real_datetime
import types

import pytest

import tarnvik.base.Halvix as H
from runners import run_python

DEV = bytes.fromhex("5ac3")


def output_with_dev_code_setting(setting, code):
    """The output of `code` run in a fresh interpreter with the developer code setting."""
    return run_python(code, env={"TARNVIK_LOGGER_DEV_CODE": setting}, check=True).stdout


@pytest.fixture
def clock(monkeypatch):
    """Fixes the logger's local time; set `.now` to the wanted datetime."""
    fake = types.SimpleNamespace(now=real_datetime.datetime(2026, 1, 2, 9, 5, 7, 123456))

    class FakeDateTime:
        @staticmethod
        def now():
            return fake.now

    fake_time = types.SimpleNamespace(strftime=lambda fmt: fake.now.strftime(fmt))
    monkeypatch.setattr(H, "datetime", types.SimpleNamespace(datetime=FakeDateTime))
    monkeypatch.setattr(H, "time", fake_time)
    return fake


@pytest.fixture
def dev():
    H.Logger.enableDbg(DEV)
    yield
    H.Logger.enableDbg(None)


METHODS = ["deprecated", "error", "warning", "info", "rw", "rwr", "rwv", "rwd",
           "debugExecute", "debug", "debugPeriodic", "debugSendRecv"]


def printed(capsys, logger, method):
    getattr(logger, method)("m")
    return capsys.readouterr().out != ""


@pytest.mark.parametrize("level, expected", [
    (-1, []),
    (0, ["deprecated"]),
    (3, ["deprecated", "error", "warning", "info"]),
    (11, ["deprecated", "error", "warning", "info", "rw", "rwr", "rwv", "rwd"]),
])
def test_levels_without_developer_code(capsys, level, expected):
    logger = H.Logger(level)
    assert [m for m in METHODS if printed(capsys, logger, m)] == expected


def test_debug_levels_need_the_developer_code(capsys, dev):
    logger = H.Logger(9)
    assert [m for m in METHODS if printed(capsys, logger, m)] == METHODS[:10]
    logger.logLevel = 11
    assert all(printed(capsys, logger, m) for m in METHODS)
    for wrong in (None, DEV.decode("latin-1"), 0x5AC3):
        H.Logger.enableDbg(wrong)
        assert not printed(capsys, logger, "debug")
    H.Logger.enableDbg(bytearray(DEV))
    assert printed(capsys, logger, "debugSendRecv")


def test_enable_dbg_on_an_instance_changes_the_class():
    H.Logger(1).enableDbg(b"xy")
    assert H.Logger._dev == b"xy"
    H.Logger.enableDbg(None)
    assert H.Logger._dev is None


def test_log_with_levels_7_and_8(capsys):
    H.Logger(8).log(8, "X: ", "eight")
    assert capsys.readouterr().out.endswith("X: eight\n")
    H.Logger(6).log(7, "X: ", "seven")
    assert capsys.readouterr().out == ""


def test_layout_and_prefix(capsys, clock):
    logger = H.Logger(4)
    logger.rw("reading index %s", 24)
    logger.setPrefix("M1")
    logger.rw("reading index %s", 24)
    H.Logger(4, "M1").rw("reading index %s", 24)
    assert capsys.readouterr().out.splitlines() == [
        "[09:05:07.1] R/W: reading index 24",
        "[09:05:07.1 M1] R/W: reading index 24",
        "[09:05:07.1M1] R/W: reading index 24",
    ]


@pytest.mark.parametrize("decimals, text", [
    (0, "09:05:07"), (1, "09:05:07.0"), (3, "09:05:07.004"), (6, "09:05:07.004567"), (8, "09:05:07.00456700"),
])
def test_seconds_decimals(capsys, clock, decimals, text):
    clock.now = real_datetime.datetime(2026, 1, 2, 9, 5, 7, 4567)
    logger = H.Logger(3)
    logger.setSecondsDecimals(decimals)
    logger.info("x")
    assert capsys.readouterr().out == "[%s] INFO: x\n" % text


@pytest.mark.parametrize("decimals", [-1, 100, 2**64, -2**64])
def test_seconds_decimals_beyond_a_time_stamp_are_refused(capsys, decimals):
    logger = H.Logger(3)
    with pytest.raises(ValueError, match="0..99"):
        logger.setSecondsDecimals(decimals)
    logger.info("x")
    assert capsys.readouterr().out.endswith("] INFO: x\n")


def test_fraction_is_cut_not_rounded(capsys, clock):
    clock.now = real_datetime.datetime(2026, 1, 2, 9, 5, 7, 999999)
    H.Logger(3).info("x")
    assert capsys.readouterr().out == "[09:05:07.9] INFO: x\n"


def test_debug_execute_head(capsys, dev, clock):
    H.Logger(9).debugExecute("read(%d)", 3)
    assert capsys.readouterr().out == "[09:05:07.1] DEBUG: calling read(3)\n"


def test_without_date(capsys):
    logger = H.Logger(3)
    logger._printDate = False
    logger.info("x")
    assert capsys.readouterr().out == "[] INFO: x\n"


@pytest.mark.parametrize("msg, args, error", [
    ("100%", (), ValueError),
    ("no placeholder", (1,), TypeError),
    ("%s %s", (1,), TypeError),
    (5, (), TypeError),
])
def test_formatting_errors_print_nothing(capsys, msg, args, error):
    with pytest.raises(error):
        H.Logger(3).info(msg, *args)
    assert capsys.readouterr().out == ""


def test_double_percent_prints_one(capsys):
    H.Logger(3).info("100%%")
    assert capsys.readouterr().out.endswith("INFO: 100%\n")


def test_suppressed_message_is_not_formatted(capsys):
    H.Logger(0).info("%s %s", 1)
    assert capsys.readouterr().out == ""


def test_log_level_property():
    logger = H.Logger(3)
    with pytest.raises(TypeError, match="logLevel must be integer"):
        logger.logLevel = "3"
    assert logger.logLevel == 3 and logger._logLevel == 3
    logger.logLevel = True
    assert logger.logLevel is True


def test_constructor_does_not_validate():
    logger = H.Logger("x")
    with pytest.raises(TypeError):
        logger.info("m")


def test_keyword_arguments(capsys):
    logger = H.Logger(logLevel=3, prefix="P")
    logger.log(level=3, head="H: ", msg="m")
    logger.info(msg="k")
    assert capsys.readouterr().out.splitlines()[1].endswith("INFO: k")


def test_developer_code_is_a_setting(tmp_path):
    code = (
        "import tarnvik.base.Halvix as H\n"
        "l = H.Logger(9)\n"
        "H.Logger.enableDbg(bytes.fromhex('5ac3')); l.debug('default')\n"
        "H.Logger.enableDbg(bytes.fromhex('12ab')); l.debug('configured')\n"
    )
    out = output_with_dev_code_setting("12ab", code)
    assert "configured" in out and "default" not in out


def test_level_methods_go_through_an_overridden_log(capsys):
    class Recording(H.Logger):
        def __init__(self, *args):
            self.calls = []
            super().__init__(*args)

        def setSecondsDecimals(self, decimals):
            self.calls.append(("decimals", decimals))
            super().setSecondsDecimals(decimals)

        def log(self, level, head, msg, *args):
            self.calls.append((level, head, msg, args))
            return "ignored"

    logger = Recording(0)
    assert logger.info("x %s", 1) is None
    logger.debugExecute("f()")
    assert logger.calls == [("decimals", 1), (3, "INFO: ", "x %s", (1,)), (9, "DEBUG: calling ", "f()", ())]
    assert capsys.readouterr().out == ""


def test_failing_truth_test_of_the_decimals_passes_on():
    class FailingTruth:
        def __bool__(self):
            raise RuntimeError("no truth value")

    with pytest.raises(RuntimeError, match="no truth value"):
        H.Logger(3).setSecondsDecimals(FailingTruth())


@pytest.mark.parametrize("setting", ["0x12", " 12a", "+123"])
def test_developer_code_setting_must_be_four_hex_digits(setting):
    code = (
        "import tarnvik.base.Halvix as H\n"
        "l = H.Logger(9)\n"
        "H.Logger.enableDbg(bytes.fromhex('5ac3')); l.debug('default')\n"
    )
    out = output_with_dev_code_setting(setting, code)
    assert "default" in out


def test_level_methods_go_through_a_log_replaced_on_the_instance(capsys):
    logger = H.Logger(0)
    calls = []
    logger.log = lambda *args: calls.append(args)
    logger.warning("w %d", 2)
    assert calls == [(2, "WARNING: ", "w %d", 2)] and capsys.readouterr().out == ""
