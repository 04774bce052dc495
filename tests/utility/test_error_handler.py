import pytest

import tarnvik.base.Halvix as H
from host_api import RecordingLogger


@pytest.fixture
def logger():
    return RecordingLogger()


def handler(mode="lastError", logger=None):
    return H.ErrorHandler(mode, logger) if logger is not None else H.ErrorHandler(mode)


def test_new_handler():
    h = H.ErrorHandler()
    assert (h.getLastError(), h.getLastErrorCode(), h.getErrorList(), h.mode) == ("", 0, [], "raise")
    assert H.ErrorHandler("lastError").mode == "lastError"
    assert h.maxStackLength == 100


class Coded(Exception):
    def __init__(self, message, code):
        self.message = message
        self.code = code


@pytest.mark.parametrize("error, errInfo, text, last, code", [
    (H.DriverException("failed"), None, "failed", "failed", -1),
    (H.DriverException("failed"), "port 2", "failed [port 2]", "failed", -1),
    (H.RequestException("denied", 403), "GET /x", "denied (error code 403) [GET /x]", "denied", 403),
    (H.RequestException("r", 0), None, "r (error code 0)", "r", 0),
    (ValueError("bad value"), "ignored", "bad value", "bad value", -1),
    (OSError(2, "No such file"), None, "No such file (2)", "No such file", -1),
    (Exception(), None, "", "", -1),
    (Exception("a", 1, None), None, "a 1 None", "a 1 None", -1),
    ("a plain text", None, "DANGEROUS", "DANGEROUS", -1),
])
def test_recorded_text_last_error_and_code(logger, error, errInfo, text, last, code):
    h = handler(logger=logger)
    assert h.handleError(error, errInfo=errInfo) is None
    assert h.getErrorList() == [text]
    assert (h.getLastError(), h.getLastErrorCode()) == (last, code)
    assert logger.lines("error") == [text]


def test_syntax_error_details(logger):
    h = handler(logger=logger)
    details = ("m.py", 3, 7, "x = = 1")
    h.handleError(Exception("invalid syntax", details))
    assert h.getErrorList() == ['invalid syntax: File "m.py", line 3, col 7: x = = 1']
    assert h.getLastError() == details


def test_percent_in_an_error_text_is_logged_literally(capsys):
    h = H.ErrorHandler("lastError", H.Logger(1))
    h.handleError(H.DriverException("load 100% of 5"))
    assert capsys.readouterr().out.endswith("ERROR: load 100% of 5\n")
    assert h.getErrorList() == ["load 100% of 5"]


def test_stack_keeps_the_latest_entries():
    h = handler()
    for i in range(101):
        h.handleError(H.DriverException(str(i)))
    assert len(h.getErrorList()) == 100 and h.getErrorList()[0] == "1"
    h.maxStackLength = 50
    h.handleError(H.DriverException("x"))
    assert len(h.getErrorList()) == 100 and h.getErrorList()[-1] == "x"
    h2 = handler()
    h2.maxStackLength = 0
    h2.handleError(H.DriverException("y"))
    assert h2.getErrorList() == []


def test_error_list_is_live_and_clear_keeps_it():
    h = handler()
    lst = h.getErrorList()
    h.handleError(H.DriverException("a"))
    h.clearLastError()
    assert lst == ["a"] and h.getLastError() == "" and h.getLastErrorCode() == 0


def test_modes_and_overrides():
    h = handler("lastError")
    err = H.CommException("c")
    assert h.handleError(err) is None
    with pytest.raises(H.CommException) as info:
        h.handleError(err, 1)
    assert info.value is err
    assert h.handleError(err, "raise") is None
    h.mode = "raise"
    with pytest.raises(H.CommException) as info:
        h.handleError(err)
    assert info.value is err and h.getErrorList()[-1] == "c" and h.getLastError() == "c"
    assert h.handleError(err, mode=2) is None


@pytest.mark.parametrize("value", ["Raise", 1, None])
def test_invalid_mode(value):
    h = handler("raise")
    with pytest.raises(Exception, match="invalid mode: ") as info:
        h.mode = value
    assert type(info.value) is Exception and str(info.value) == "invalid mode: %s" % value
    assert h.mode == "raise"
    h2 = handler("lastError")
    h2.mode = value
    assert h2.mode == "lastError" and h2.getLastError() == "invalid mode: %s" % value
    assert h2.getLastErrorCode() == -1


def test_unhashable_mode_goes_through_the_handler():
    h = handler("lastError")
    h.mode = []
    assert "unhashable" in h.getLastError()


def test_invalid_mode_in_constructor_is_logged_then_raised(logger):
    with pytest.raises(Exception, match="invalid mode: bad"):
        H.ErrorHandler("bad", logger)
    assert logger.lines("error") == ["invalid mode: bad"]


def test_default_logger_is_shared_and_silent(capsys):
    a, b = H.ErrorHandler("lastError"), H.ErrorHandler("lastError")
    a.handleError(H.DriverException("quiet"))
    assert capsys.readouterr().out == ""
    a.logLevel = 1
    try:
        assert b.logLevel == 1
        b.handleError(H.DriverException("loud"))
        assert capsys.readouterr().out.endswith("ERROR: loud\n")
    finally:
        a.logLevel = 0


def test_log_level_of_a_logger_that_refuses():
    class NoLevel:
        __slots__ = ()

        def error(self, text):
            pass
    h = H.ErrorHandler("lastError", NoLevel())
    h.logLevel = 3
    assert "logLevel" in h.getLastError()
    with pytest.raises(AttributeError):
        h.logLevel


def test_logger_failure_stops_handling():
    class Failing:
        logLevel = 1

        def error(self, text):
            raise RuntimeError("logger down")
    h = H.ErrorHandler("raise", Failing())
    with pytest.raises(RuntimeError):
        h.handleError(H.DriverException("d"))
    assert h.getLastError() == "d" and h.getErrorList() == []


def test_raising_a_non_exception_is_a_type_error():
    with pytest.raises(TypeError):
        handler("raise").handleError("text")


@pytest.mark.parametrize("code, text", [
    (0, "IO-Link error code 0x0000"), (0x8011, "IO-Link error code 0x8011"),
    (0xABC, "IO-Link error code 0x0ABC"), (0x12345, "IO-Link error code 0x12345"),
])
def test_get_error_msg(code, text):
    assert H.ErrorHandler.getErrorMsg(code) == text
    assert H.ErrorHandler().getErrorMsg(errCode=code) == text


def test_get_error_msg_needs_an_integer():
    with pytest.raises(TypeError):
        H.ErrorHandler.getErrorMsg("1")


def test_arguments_that_are_no_valid_utf8_are_joined(logger):
    h = handler(logger=logger)
    h.handleError(Exception("bad \udc80 name", 1, 2))
    assert h.getLastError() == "bad \udc80 name 1 2" and h.getErrorList() == ["bad \udc80 name 1 2"]


def test_constructor_clears_through_an_overridden_clear_last_error():
    class Counting(H.ErrorHandler):
        clears = 0

        def clearLastError(self):
            Counting.clears += 1
            super().clearLastError()

    Counting("lastError")
    assert Counting.clears == 1
