import enum

import pytest

from tarnvik.base import _KavrelBase as K

M = K.IoddMasterDriver
Mode = M.Mode
Ev = K.Kavrel


def test_bases_and_kinds():
    assert issubclass(K.DrvEnum, enum.IntEnum) and not K.DrvEnum.__members__
    assert issubclass(K.DrvStrEnum, enum.Enum) and not issubclass(K.DrvStrEnum, int)
    assert issubclass(K.SubAccMode, enum.Enum) and not issubclass(K.SubAccMode, int)
    for cls in (Mode, M.DioMode, M.DataStorageCfg, M.DataStorageCmd, M.IolVersion, M.InspectionLevel, M.BaudRate,
                Ev.EventInstance, Ev.EventType, Ev.EventMode, Ev.EventSource):
        assert issubclass(cls, K.DrvEnum)
    for cls in (M.MultiDataCapabilities, M.MultiDataWriteMode):
        assert issubclass(cls, enum.IntEnum) and not issubclass(cls, K.DrvEnum)
    assert K.DrvEnum.__doc__ == "Base driver enum class"
    assert K.DrvStrEnum.__doc__ == "Base driver str enum class"
    assert Mode.__doc__ == "IO-Link port mode."
    assert Mode.__qualname__ == "IoddMasterDriver.Mode"
    assert not hasattr(K, "Mode") and not hasattr(K, "EventType")


def test_nested_enumerations_in_definition_order():
    names = [n for n, v in vars(M).items() if isinstance(v, enum.EnumMeta)]
    assert names == ["MultiDataCapabilities", "MultiDataWriteMode", "BaudRate", "Mode", "DioMode", "DataStorageCfg",
                     "DataStorageCmd", "IolVersion", "InspectionLevel"]
    names = [n for n, v in vars(Ev).items() if isinstance(v, enum.EnumMeta)]
    assert names == ["EventInstance", "EventType", "EventMode", "EventSource"]


@pytest.mark.parametrize("cls, members", [
    (Mode, [("INACTIVE", 0), ("SIO_INPUT", 1), ("SIO_INVERTED_INPUT", 2), ("SIO_DIAGNOSTIC_INPUT", 3),
            ("SIO_OUTPUT", 4), ("STARTUP", 5), ("PREOPERATE", 6), ("PREOPERATE_FALLBACK", 7), ("OPERATE", 8),
            ("OPERATE_FALLBACK", 9), ("FALLBACK", 10), ("SIO_PARAM_INPUT", 11), ("UNKNOWN", 256)]),
    (M.DioMode, [("DISABLED", 0), ("INPUT", 1), ("OUTPUT", 2), ("DIAGNOSTIC_INPUT", 3), ("INVERTED_INPUT", 4),
                 ("NOT_SUPPORTED", 255)]),
    (M.DataStorageCfg, [("DISABLED", 0), ("ENABLED", 128), ("UPLOAD", 129), ("DOWNLOAD", 130),
                        ("UPLOAD_DOWNLOAD", 131)]),
    (M.DataStorageCmd, [("UPLOAD", 1), ("DOWNLOAD", 2), ("CLEAR", 3)]),
    (M.IolVersion, [("IOL_10", 16), ("IOL_11", 17)]),
    (M.InspectionLevel, [("NO_CHECK", 0), ("COMPATIBLE", 1), ("IDENTICAL", 2), ("FAMILY_COMPATIBLE", 3)]),
    (M.BaudRate, [("COM1", 0), ("COM2", 1), ("COM3", 2)]),
    (M.MultiDataCapabilities, [("READ", 1), ("WRITE", 2), ("PROCESSDATA_VALID", 4), ("READ_PROCESSDATA", 9),
                               ("WRITE_PROCESSDATA", 10), ("READ_DIGITAL_INPUT", 17), ("WRITE_DIGITAL_OUTPUT", 18),
                               ("MULTI_PORT", 128)]),
    (M.MultiDataWriteMode, [("MDW_ERR_RETURN", 0), ("MDW_ERR_FAIL", 1)]),
    (Ev.EventInstance, [("UNKNOWN", 0), ("PL", 1), ("DL", 2), ("AL", 3), ("APPLICATION", 4)]),
    (Ev.EventType, [("DEBUG", -1), ("INFO", 0), ("NOTIFICATION", 1), ("WARNING", 2), ("ERROR", 3), ("CRITICAL", 4),
                    ("ALERT", 5), ("EMERGENCY", 6)]),
    (Ev.EventMode, [("SINGLE_SHOT", 1), ("DISAPPEARED", 2), ("APPEARED", 3)]),
    (Ev.EventSource, [("DEVICE", 0), ("PORT", 1), ("MASTER", 2), ("GATEWAY", 3)]),
    (K.SubAccMode, [("NONE", 0), ("DIRECT", 1), ("INDIRECT_RECORD", 2), ("INDIRECT_ARRAY", 3)]),
    (K.PlotBackendEnum, [("AUTO", "auto"), ("TK", "Tk"), ("PySide6", "PySide6"), ("QT6", "Qt6")]),
])
def test_members_in_order(cls, members):
    assert [(m.name, m.value) for m in cls] == members


def test_integer_behaviour_and_text_form():
    assert Mode.OPERATE == 8 and str(Mode.OPERATE) == "OPERATE"
    assert {8: "x"}[Mode.OPERATE] == "x" and hash(Mode.OPERATE) == hash(8)
    assert Mode.SIO_INPUT == 1 and K.SubAccMode.DIRECT != 1
    assert M.MultiDataCapabilities.READ_PROCESSDATA == 9 and str(M.MultiDataCapabilities.READ_PROCESSDATA) == "9"
    assert Ev.EventType.DEBUG == -1
    assert M.DataStorageCfg.UPLOAD | 2 == 131
    assert str(K.PlotBackendEnum.QT6) == "Qt6" and str(K.PlotBackendEnum.AUTO) == "auto"
    assert K.PlotBackendEnum.AUTO != "auto"


def test_multi_data_func_codes():
    f = K.MultiDataFunc
    assert not isinstance(f, enum.EnumMeta) and f.__doc__ == "Multi data function"
    assert [f.MASTER, f.DEVICE, f.RAW, f.READ, f.WRITE, f.PROCESS_DATA, f.READ_PROCESS_DATA, f.WRITE_PROCESS_DATA,
            f.DIGITAL_IO, f.READ_DIGITAL_INPUT, f.WRITE_DIGITAL_OUTPUT, f.RW_MASK] == \
        [0, 1, 2, 4, 8, 16, 20, 24, 32, 36, 40, 252]
    assert type(f.WRITE_DIGITAL_OUTPUT) is int
    assert (f.WRITE_DIGITAL_OUTPUT + f.DEVICE) & f.RW_MASK == 40


@pytest.mark.parametrize("cls, text, member", [
    (Mode, "operate", Mode.OPERATE), (Mode, "oPeRaTe", Mode.OPERATE), (Mode, "sio_param_input", Mode.SIO_PARAM_INPUT),
    (Mode, "fallback", Mode.FALLBACK), (M.DataStorageCfg, "upload_download", M.DataStorageCfg.UPLOAD_DOWNLOAD),
    (M.IolVersion, "1.0", M.IolVersion.IOL_10), (M.IolVersion, "1.1", M.IolVersion.IOL_11),
    (M.IolVersion, "iol_10", M.IolVersion.IOL_10), (M.IolVersion, "IOL_11", M.IolVersion.IOL_11),
    (Ev.EventType, "NOTICE", Ev.EventType.NOTIFICATION), (Ev.EventType, "notification", Ev.EventType.NOTIFICATION),
    (Ev.EventType, "Error", Ev.EventType.ERROR), (Ev.EventType, "emergency", Ev.EventType.EMERGENCY),
    (Ev.EventMode, "APPEARS", Ev.EventMode.APPEARED), (Ev.EventMode, "appeared", Ev.EventMode.APPEARED),
    (Ev.EventMode, "DISAPPEARS", Ev.EventMode.DISAPPEARED), (Ev.EventMode, "SINGLESHOT", Ev.EventMode.SINGLE_SHOT),
    (Ev.EventMode, "single_shot", Ev.EventMode.SINGLE_SHOT), (Ev.EventSource, "gateway", Ev.EventSource.GATEWAY),
])
def test_from_str(cls, text, member):
    assert cls.fromStr(text) is member


@pytest.mark.parametrize("cls, value, message", [
    (Mode, "", "Mode '' not defined"),
    (Mode, " operate", "Mode ' operate' not defined"),
    (Mode, "operate ", "Mode 'operate ' not defined"),
    (Mode, "8", "Mode '8' not defined"),
    (Mode, "DISABLED", "Mode 'DISABLED' not defined"),
    (Mode, None, "Mode 'None' not defined"),
    (Mode, 8, "Mode '8' not defined"),
    (Mode, M.DioMode.INPUT, "Mode 'INPUT' not defined"),
    (M.IolVersion, "1.00", "IolVersion '1.00' not defined"),
    (M.IolVersion, "1.2", "IolVersion '1.2' not defined"),
    (M.IolVersion, "10", "IolVersion '10' not defined"),
    (M.IolVersion, " 1.1", "IolVersion ' 1.1' not defined"),
    (Ev.EventType, "notice", "EventType 'notice' not defined"),
    (Ev.EventMode, "appears", "EventMode 'appears' not defined"),
    (Ev.EventInstance, "xx", "EventInstance 'xx' not defined"),
])
def test_from_str_failures(cls, value, message):
    with pytest.raises(ValueError) as ei:
        cls.fromStr(value)
    assert type(ei.value) is ValueError and str(ei.value) == message
    with pytest.raises(ValueError):
        cls._fromStr(value)


def test_mode_and_dio_tests():
    table = {
        Mode.INACTIVE: (False, True, False, False, False), Mode.SIO_INPUT: (False, False, True, False, False),
        Mode.SIO_DIAGNOSTIC_INPUT: (False, False, True, False, False),
        Mode.SIO_OUTPUT: (False, False, False, True, False), Mode.STARTUP: (False, False, False, False, False),
        Mode.PREOPERATE: (True, False, False, False, False),
        Mode.PREOPERATE_FALLBACK: (False, False, False, False, False),
        Mode.OPERATE: (True, False, False, False, False), Mode.OPERATE_FALLBACK: (False, False, False, False, False),
        Mode.SIO_PARAM_INPUT: (False, False, True, False, False), Mode.UNKNOWN: (False, False, False, False, True),
    }
    for m, expect in table.items():
        assert (m.activated(), m.inactive(), m.isSioInput(), m.isSioOutput(), m.isUnknown()) == expect, m
    D = M.DioMode
    assert [(d.isInput(), d.isOutput(), d.isUnknown()) for d in D] == [
        (False, False, False), (True, False, False), (False, True, False), (True, False, False),
        (True, False, False), (False, False, True)]


def test_data_storage_tests():
    C = M.DataStorageCfg
    assert [(c.hasUpload(), c.hasUpOrDownload()) for c in C] == [
        (False, False), (False, False), (True, True), (False, True), (True, True)]


def test_event_source_operations():
    S = Ev.EventSource
    for value in (True, 1, 5, "x"):
        assert S.fromSimple(value) is S.MASTER
    for value in (False, 0, None, ""):
        assert S.fromSimple(value) is S.DEVICE
    assert S.fromSimple.__doc__ == "Get simple source (device or master)"
    assert (S.PORT.isMaster(), S.PORT.hasPort()) == (True, True)
    assert (S.GATEWAY.isMaster(), S.GATEWAY.hasPort()) == (True, False)
    assert (S.DEVICE.isMaster(), S.DEVICE.hasPort()) == (False, True)
    assert (S.MASTER.isMaster(), S.MASTER.hasPort()) == (True, False)



class BadIndex:
    def __index__(self):
        raise ValueError("no index")


# Wrong values in place of a member: none may reach pybind11's conversion texts.
BAD_MEMBERS = [None, "x", 1.5, 10 ** 30, BadIndex(), [1]]


@pytest.mark.parametrize("op", [
    M.DataStorageCfg.hasUpload, M.DataStorageCfg.hasUpOrDownload, M.DioMode.isInput, M.DioMode.isOutput,
    M.DioMode.isUnknown, Mode.activated, Mode.inactive, Mode.isSioInput, Mode.isSioOutput, Mode.isUnknown,
    Ev.EventSource.isMaster, Ev.EventSource.hasPort,
], ids=lambda f: f.__qualname__)
@pytest.mark.parametrize("value", BAD_MEMBERS, ids=["None", "str", "float", "huge", "index raises", "list"])
def test_member_tests_of_a_wrong_value_raise_python_errors(op, value):
    with pytest.raises((TypeError, ValueError, OverflowError)) as e:
        op(value)
    assert "incompatible function arguments" not in str(e.value) and "Unable to cast" not in str(e.value)

def test_plot_backend_tests():
    P = K.PlotBackendEnum
    assert [(p.isAuto(), p.isTk(), p.isPySide6(), p.isQt6(), p.isQt()) for p in P] == [
        (True, False, False, False, False), (False, True, False, False, False),
        (False, False, True, False, True), (False, False, False, True, True)]


def test_later_modules_can_derive_enumerations():
    Status = K.DrvEnum("Status", {"OFF": 0, "ON_LINE": 1})
    assert Status.fromStr("on_line") == 1 and str(Status.ON_LINE) == "ON_LINE"
    with pytest.raises(ValueError, match="^Status 'x' not defined$"):
        Status.fromStr("x")
    Dur = K.DrvStrEnum("Dur", {"SHORT": "s"})
    assert str(Dur.SHORT) == "s"
