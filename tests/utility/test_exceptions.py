import pytest

import tarnvik.base.Halvix as H
from host_api import Iodd

ORDER = [
    "NotImplementedAbstract", "NotImplementedYet", "VarneloException", "NonConformIoddException",
    "IoddCollectionException", "DriverException", "InvalidDataException", "CouldNotOpenMasterException",
    "InvalidCallException", "MasterException", "NotConnectedException", "MasterNotConnectedException",
    "NotSupportedError", "CommunicationFailedError", "MasterMalfunctionException", "CommException",
    "RequestException", "PermissionDeniedException", "IOLinkException", "InvalidIoddException",
    "NotSupportedBySimDeviceException", "SimNotPluggedinException", "NotSimulatorException",
    "NotAvailableException", "NoIoLinkException", "IndexUnavailableException", "TTimeException",
    "RecordFieldException", "BlockParameterException", "BlockParameterNotAllowedException",
    "BlockParameterAlreadyActiveException", "BlockParameterWritingNotActiveException",
    "BlockParameterReadingNotActiveException",
]

BASES = {
    "NotImplementedAbstract": NotImplementedError, "NotImplementedYet": NotImplementedError,
    "VarneloException": Exception, "MasterNotConnectedException": "NotConnectedException",
    "NoIoLinkException": "NotAvailableException", "PermissionDeniedException": "RequestException",
    "InvalidDataException": "DriverException", "MasterMalfunctionException": "DriverException",
    "BlockParameterReadingNotActiveException": "BlockParameterException",
    "IOLinkException": "VarneloException",
}


def test_classes_are_defined_in_order_with_their_bases():
    names = [n for n in vars(H) if n in ORDER]
    assert names == ORDER
    for name, base in BASES.items():
        base = getattr(H, base) if isinstance(base, str) else base
        assert getattr(H, name).__bases__ == (base,)
        assert getattr(H, name).__module__ == "tarnvik.base.Halvix"
    assert H.VarneloException.__doc__ == "Base class for Varnelo exceptions"
    assert H.NoIoLinkException.__doc__ == "IO-Link not active exception"


class FakeMaster:
    address = "COM7"

    def __init__(self, info):
        self._masterInfo = info

    @staticmethod
    def driverName():
        return "TMG-USB"


@pytest.mark.parametrize("make, message, code", [
    (lambda: H.VarneloException("m"), "m", -1),
    (lambda: H.VarneloException("m", True), "m", True),
    (lambda: H.DriverException("x"), "x", -1),
    (lambda: H.InvalidCallException("Bad call."), "Bad call. Please send us traceback for analyse.", -1),
    (lambda: H.MasterException("COM3", b"\x01\xab"), "Master Error (COM3): 01.ab", -1),
    (lambda: H.MasterException(5, b""), "Master Error (5): ", -1),
    (lambda: H.MasterException("A", bytearray(b"\xff")), "Master Error (A): ff", -1),
    (lambda: H.NotConnectedException(), "not connected", -1),
    (lambda: H.MasterNotConnectedException(), "Master not connected", -1),
    (lambda: H.NotSupportedError(), "Not supported by this master", -1),
    (lambda: H.NotSupportedError(name="readPins"), '"readPins" is not supported by this master', -1),
    (lambda: H.NotSupportedError("", 42), '"42" is not supported by this master', -1),
    (lambda: H.NotSupportedError("own text", "x"), "own text", -1),
    (lambda: H.CommunicationFailedError(), "Communication failed", -1),
    (lambda: H.MasterMalfunctionException(FakeMaster({"Product Name": "M8"})),
     'TMG-USB: master malfunction detected: "M8" (COM7). Please restart the master.', -1),
    (lambda: H.MasterMalfunctionException(FakeMaster({})),
     'TMG-USB: master malfunction detected: "None" (COM7). Please restart the master.', -1),
    (lambda: H.MasterMalfunctionException(FakeMaster(None)),
     'TMG-USB: master malfunction detected: "None" (COM7). Please restart the master.', -1),
    (lambda: H.RequestException("r"), "r", 0),
    (lambda: H.PermissionDeniedException("p", 403), "p", 403),
    (lambda: H.InvalidIoddException("dev.xml"), 'Not a valid IODD: "dev.xml"', -1),
    (lambda: H.InvalidIoddException(None), 'Not a valid IODD: "None"', -1),
    (lambda: H.NotSupportedBySimDeviceException(), "Function not supported by simulation device", -1),
    (lambda: H.SimNotPluggedinException(), "Simulation device or master not plugged in", -1),
    (lambda: H.SimNotPluggedinException("port 2"), "port 2", -1),
    (lambda: H.NotSimulatorException(), "not simulator", -1),
    (lambda: H.NotAvailableException("SIO"), "SIO not active", -1),
    (lambda: H.NoIoLinkException(), "IO-Link not active", -1),
    (lambda: H.BlockParameterNotAllowedException(), "Block parameter command not allowed", -1),
    (lambda: H.BlockParameterAlreadyActiveException(), "Block parameter already active", -1),
    (lambda: H.BlockParameterWritingNotActiveException(), "Block parameter writing not active", -1),
    (lambda: H.BlockParameterReadingNotActiveException(), "Block parameter reading not active", -1),
])
def test_message_and_code(make, message, code):
    e = make()
    assert e.message == message
    assert e.code == code
    assert e.args == (message,)
    assert str(e) == message


def test_code_member_exists_only_for_integer_codes():
    e = H.VarneloException("m", "5")
    assert not hasattr(e, "code")
    assert e.message == "m" and e.args == ("m",)


@pytest.mark.parametrize("cls", [H.NotImplementedAbstract, H.NotImplementedYet])
def test_not_implemented_classes_have_no_message_or_code(cls):
    e = cls()
    assert isinstance(e, NotImplementedError) and not isinstance(e, H.VarneloException)
    assert not hasattr(e, "message") and not hasattr(e, "code")


def test_not_implemented_messages():
    assert str(H.NotImplementedAbstract()) == "Abstract not implemented"
    with pytest.raises(TypeError):
        H.NotImplementedAbstract("x")
    for arg in ((), ("",), (None,)):
        assert H.NotImplementedYet(*arg).args == ("Not implemented yet",)
    assert H.NotImplementedYet("later").args == ("later",)


@pytest.mark.parametrize("call", [
    lambda: H.DriverException("a", "b"),
    lambda: H.DriverException(),
    lambda: H.CommException(msg="x"),
    lambda: H.PermissionDeniedException("p"),
    lambda: H.NotConnectedException("x"),
    lambda: H.IOLinkException("x"),
    lambda: H.InvalidCallException(5),
    lambda: H.NotAvailableException(None),
])
def test_wrong_arguments_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_master_exception_needs_bytes():
    with pytest.raises(AttributeError):
        H.MasterException("A", [1, 2])


def test_handlers_catch_subclasses():
    with pytest.raises(H.RequestException):
        raise H.PermissionDeniedException("no", 1)
    with pytest.raises(H.NotConnectedException):
        raise H.MasterNotConnectedException()
    with pytest.raises(H.NotAvailableException):
        raise H.NoIoLinkException()
    with pytest.raises(H.DriverException):
        raise H.CommException("c")


class TestIOLinkException:
    def test_pair_without_iodd_uses_error_handler_text(self):
        e = H.IOLinkException([0x80, 0x11], None)
        assert e.code == 0x8011
        assert e.message == "IO-Link error code 0x8011"

    def test_tuple_ignores_further_elements(self):
        assert H.IOLinkException((0x80, 0x30, 7), None).code == 0x8030

    def test_integer_with_iodd_uses_its_text(self):
        e = H.IOLinkException(0x8030, Iodd({0x8030: "Parameter value out of range"}))
        assert (e.message, e.code) == ("Parameter value out of range", 0x8030)

    def test_text_and_integer_are_kept(self):
        e = H.IOLinkException("text", 17)
        assert (e.message, e.code) == ("text", 17)

    def test_text_with_iodd(self):
        iodd = Iodd({0x8023: "Access denied"})
        assert H.IOLinkException("Access denied", iodd).code == 0x8023
        e = H.IOLinkException("unknown", iodd)
        assert (e.message, e.code) == ("unknown", -1)

    def test_other_failures_of_the_iodd_pass(self):
        class Broken:
            def _getError(self, text):
                raise KeyError(text)
        with pytest.raises(KeyError):
            H.IOLinkException("x", Broken())

    def test_short_pair_is_an_index_error(self):
        with pytest.raises(IndexError):
            H.IOLinkException([0x80], None)


class FailingTruth:
    def __bool__(self):
        raise RuntimeError("no truth value")


@pytest.mark.parametrize("call", [
    lambda: H.NotSupportedError(FailingTruth()),
    lambda: H.NotSupportedError(None, FailingTruth()),
    lambda: H.NotImplementedYet(FailingTruth()),
    lambda: H.SimNotPluggedinException(FailingTruth()),
    lambda: H.IOLinkException(5, FailingTruth()),
])
def test_failing_truth_test_of_an_argument_leaves_the_constructor(call):
    with pytest.raises(RuntimeError, match="no truth value"):
        call()
