import asyncio
import enum
import os
import subprocess
import sys

import pytest

from tarnvik.base import _KavrelBase as K

H = K.Halvix
M = K.IoddMasterDriver


@pytest.mark.parametrize("cls, bases, doc", [
    (K.IoddMasterDriver, (object,), "Abstract master driver class."),
    (K.Kavrel, (object,), None),
    (K.BaseMaster, (M,), "Base master driver."),
    (K.CommonMasterDriver, (M,), "Common master communication driver."),
    (K.CommonDrv, (K.Kavrel,), None),
    (K.TcpListenerBaseDriver, (K.IoddBaseDriver,), "TCP listener base driver"),
    (K.EthBaseDriver, (object,), "Ethernet base driver"),
    (K.HttpBaseDriver, (K.EthBaseDriver, K.IoddBaseDriver), "Http base driver."),
    (K.UdpBaseDriver, (K.EthBaseDriver,), "UDP base driver"),
    (K.BleBaseDriver, (K.IoddBaseDriver,), "Bluetooth LE base driver"),
    (K.BleMasterDriver, (object,), "Bluetooth LE master driver"),
    (K.CommDriver, (object,), "Generic communication driver."),
    (K.UsbCommDriver, (K.CommDriver,), "Generic USB communication driver."),
    (K.IpCommDriver, (K.CommDriver,), "Generic IP communication driver."),
    (K.IpMasterDriver, (object,), "IP master driver."),
    (K.TcpMasterDriver, (K.IpMasterDriver, M), "TCP master driver"),
    (K.SerialBaseDriver, (K.IoddBaseDriver,), "USB serial base driver."),
    (K.UsbSerialMasterDriver, (object,), "USB master driver."),
    (K.UsbSerial, (K.CommonDrv,), "USB IO-Link driver."),
])
def test_bases_and_documentation(cls, bases, doc):
    assert cls.__bases__ == bases
    if doc is not None:
        assert cls.__doc__ == doc


def test_order_of_precedence():
    assert K.HttpBaseDriver.__mro__[:3] == (K.HttpBaseDriver, K.EthBaseDriver, K.IoddBaseDriver)
    assert K.TcpMasterDriver.__mro__[:3] == (K.TcpMasterDriver, K.IpMasterDriver, M)
    assert K.UsbSerial.__mro__[:3] == (K.UsbSerial, K.CommonDrv, K.Kavrel)
    assert K.HttpBaseDriver.refreshOptions is K.EthBaseDriver.refreshOptions
    assert K.HttpBaseDriver.close is not K.IoddBaseDriver.close


def test_vendor_table_starts_empty():
    # Any earlier test that named a vendor has loaded the table into the class: ask a fresh interpreter.
    code = ("from tarnvik.base import _KavrelBase as K; M = K.IoddMasterDriver; "
            "print(M._vendors == {} and M._vendorsVersion == 0)")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert out.stdout.strip() == "True", out.stderr


def test_master_driver_class_members():
    errors = M._isduErrors
    assert list(errors) == ["STD", "IQ2"]
    assert M.isduErrorsDef is errors["STD"]
    assert list(errors["STD"]) == [0x1000, 0x1100, 0x5600, 0x5700]
    assert M.isduErrorsDef[0x1100]["name"] == "Master - ISDU error / timeout"
    assert all(set(e) == {"name", "descr"} for e in errors["STD"].values())
    assert list(errors["IQ2"]) == [0x7E00, 0x7F00, 0x7F01]
    assert all(set(e) == {"name"} for e in errors["IQ2"].values())
    assert M._identNames[0] == "vendorName" and M._identNames[24 - 16] == "applicationSpecificTag"
    assert len(M._identNames) == 9
    assert M._userDir is None
    assert M._vendorUrl.startswith("https://") and M._vendorUrl.endswith("/share/Downloads/Vendor_ID_Table.xml")
    assert isinstance(M._emptyCommands, H.MasterCommands) and M._emptyCommands._master is None


def test_subclass_tables_do_not_touch_the_base():
    class Iq2(M):
        isduErrorsDef = {**M._isduErrors["STD"], **M._isduErrors["IQ2"]}

    assert len(Iq2.isduErrorsDef) == 7 and M.isduErrorsDef is M._isduErrors["STD"]


def test_ip_master_commands():
    C = M.IpMasterCommands
    assert C.__bases__ == (H.MasterCommands,) and C.__doc__ == "Base IP master commands."
    assert C.__qualname__ == "IoddMasterDriver.IpMasterCommands" and not hasattr(K, "IpMasterCommands")
    blinked = []

    class Base:
        def discoveryBlink(self, target):
            blinked.append(target)

    class Master:
        baseDrv = Base()
        address = "10.0.0.7"

    cmds = C(Master())
    assert cmds.discoveryBlink() is None and blinked == ["10.0.0.7"]
    assert list(cmds._commands) == ["discoveryBlink"]


def test_nested_request_mode():
    R = K.HttpBaseDriver.ReqMode
    assert issubclass(R, enum.IntEnum) and R.__doc__ == "Request mode"
    assert (R.REQ_GET, R.REQ_POST, R.REQ_DELETE) == (0, 1, 2)
    assert not hasattr(K, "ReqMode")


def test_transport_class_constants():
    assert K.BleBaseDriver._discoverTimeout == 15.0 and type(K.BleBaseDriver._discoverTimeout) is float
    assert K.BleBaseDriver._checkSta is False
    assert K.BleMasterDriver._minConnectTimeout == 41.0


def sig(cls, name):
    return cls.__dict__[name].__func__.__text_signature__ if isinstance(cls.__dict__[name], (staticmethod, classmethod)) \
        else cls.__dict__[name].__text_signature__


@pytest.mark.parametrize("cls, name, text", [
    (M, "__init__", "(self, baseDrv, address, options=None, connect=False)"),
    (M, "readEvent", "(self, port=None, timeout=0)"),
    (M, "setPortConfig", "(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, "
                         "dsCfg=<DataStorageCfg.DISABLED: 0>, iolVer=<IolVersion.IOL_11: 17>, "
                         "inspLevel=<InspectionLevel.NO_CHECK: 0>, vid=0, did=0, lastPort=True, noLock=False, "
                         "check=True)"),
    (M, "setPortModes", "(self, ports, pinCQ=None, pinDIO=None, dsCfg=<DataStorageCfg.DISABLED: 0>, "
                        "iolVer=<IolVersion.IOL_11: 17>, inspLevel=<InspectionLevel.NO_CHECK: 0>, vid=0, did=0, "
                        "inBytes=32, outBytes=32)"),
    (M, "getDeviceInfo", "(self, ports=None, identIndexes=range(16, 25), logger=None)"),
    (M, "registerWaitEvent", "(self, port, eventcode=None, drvmode=None, drvsource=None, iodd=None, command=None, "
                             "args=None, kwargs=None)"),
    (M, "read", "(self, port, index, subIdx=0, stat=None, iodd=None, noLock=False)"),
    (M, "write", "(self, port, index, subIdx, data, stat, iodd=None)"),
    (M, "prepareMultiData", "(self, func, globalColl, *args)"),
    (M, "streamProcessDataStart", "(self, port, filename=None, sampleTimeMs=100, timedSampling=None, iodd=None, "
                                  "format='', append=False, plot=None, callback=None, matlabFieldNaming=False, "
                                  "readNamedValues=None, maxPlotRows=None, **plotFigKwArgs)"),
    (M, "_updatePlots", "(self, *args)"),
    (M, "_minutesFormat", "(x, pos)"),
    (M, "getMasterEventNameEx", "(events, code, mode=None)"),
    (M, "_processMasterTmgEventsState", "(mode, code, instance, address, port, wrongDevice, lostDevice)"),
    (M, "_readVendorListEx", "(file=None, path=None)"),
    (K.Kavrel, "__init__", "(self, master, port, iodd, baseDrv=None)"),
    (K.Kavrel, "getDeviceInfo", "(self, identIndexes=range(16, 25), data=None)"),
    (K.Kavrel, "write", "(self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True)"),
    (K.Kavrel, "streamProcessDataStop", "(self, maxNumber=0, maxDurationSecs=0)"),
    (K.Kavrel, "_connectReadPage1", "(self, *args)"),
    (K.Kavrel, "driverName", "(cls)"),
    (K.BaseMaster, "__init__", "(self)"),
    (K.CommonMasterDriver, "__init__", "(self, baseDrv, address, options, connect, numPorts)"),
    (K.CommonMasterDriver, "_activatePortsEx", "(self, ports=None, options=None, activatePortsDef='auto', noLock=False)"),
    (K.CommonMasterDriver, "_checkAndReactivateIolinkMode",
     "(self, port, portMode, dsCfg=<DataStorageCfg.DISABLED: 0>, outBytes=32, checkConn=False, noLock=False)"),
    (K.CommonMasterDriver, "_evModeFromRaw", "(x)"),
    (K.CommonMasterDriver, "_evTypeFromRaw", "(x)"),
    (K.CommonDrv, "writeProcessData", "(self, pdOut)"),
    (K.TcpListenerBaseDriver, "_startListener",
     "(self, address, port, netAddr, name, threadList, portAdr, portList, subscribedPorts, listener, dtMs=None, "
     "dtMsAdr=None, listenerDtMs=None, shared=False)"),
    (K.TcpListenerBaseDriver, "_stopListener",
     "(self, address, port, netAddr, name, threadList, portAdr, portList, subscribedPorts, dtMsAdr=None, "
     "listenerDtMs=None, shared=None)"),
    (K.HttpBaseDriver, "__init__", "(self, driverPaths=None, options=None, portNumbering=0, timeout=5.0)"),
    (K.HttpBaseDriver, "_sendRcv", "(self, address, adr, data, stat=None, auth=None, noLock=False, timeout=0, wait=0, "
                                   "req=None)"),
    (K.HttpBaseDriver, "_checkMacs", "(ipaddr, rng, blacklist=None, maxNumParallel=32)"),
    (K.HttpBaseDriver, "initHttp", "(self, maxsize=3)"),
    (K.UdpBaseDriver, "__init__", "(self, udpPort, driverPaths=None, options=None, portNumbering=0, timeout=2.3)"),
    (K.BleBaseDriver, "_bleDiscover", "(self, address=None, options=None, match=None)"),
    (K.CommDriver, "_processEventEx", "(port, ret, address, events, eventOrder, eventCounters, eventBufferSize, "
                                      "parseRawEvent, processMasterEventsState, store)"),
    (K.IpCommDriver, "_getStatusEventAvailableFromBuffer", "(self, address, port=None, numPorts=0)"),
    (K.TcpMasterDriver, "__init__", "(self, baseDrv, address, port, options=None, connect=False, defTimeout=2.0, "
                                    "defRecvRetries=30)"),
    (K.SerialBaseDriver, "_getSerialMasters",
     "(self, usbvid, usbpid, address=None, options=None, match=None, info=None, noLock=False)"),
    (K.UsbSerialMasterDriver, "__init__", "(self, baseDrv, address, options=None, connect=False, defTimeout=2.3, "
                                          "defRecvRetries=3)"),
    (K.UsbSerial, "read", "(self, index, subIdx=0, simAccessRightsCheck=True, data=None)"),
])
def test_signatures(cls, name, text):
    assert sig(cls, name) == text


@pytest.mark.parametrize("cls, name, kind", [
    (M, "driverName", staticmethod), (M, "getIdentName", staticmethod), (M, "_timeFormat", staticmethod),
    (M, "readPage1", None), (K.Kavrel, "driverName", classmethod), (K.Kavrel, "toStr", staticmethod),
    (K.Kavrel, "getMasterDriverType", staticmethod), (K.BaseMaster, "driverName", staticmethod),
    (K.CommonMasterDriver, "_evTypeFromRaw", staticmethod), (K.TcpListenerBaseDriver, "_initCallbackIp", staticmethod),
    (K.EthBaseDriver, "exist", staticmethod), (K.HttpBaseDriver, "_getMac", staticmethod),
    (K.HttpBaseDriver, "_checkPing", None), (K.BleBaseDriver, "checkBluetooth", staticmethod),
    (K.SerialBaseDriver, "_usbToNameCode", staticmethod),
])
def test_operation_kinds(cls, name, kind):
    obj = cls.__dict__[name]
    if kind is None:
        assert not isinstance(obj, (staticmethod, classmethod))
    else:
        assert isinstance(obj, kind)


def test_properties():
    assert isinstance(M.__dict__["eventCheckPeriod"], property)
    assert isinstance(K.BaseMaster.__dict__["eventCheckPeriod"], property)


def test_master_driver_operation_count():
    ops = [n for n, v in vars(M).items()
           if not n.startswith("__") and callable(getattr(M, n)) and not isinstance(v, type)]
    assert len(ops) == 148 and len(set(ops)) == 148
    assert ops[0] == "readEvent" and ops[-1] == "_updateVendorList"


class Dummy:
    pass


@pytest.mark.parametrize("call", [
    lambda: K.UdpBaseDriver._processDiscoverRet(Dummy(), b"", "a"),
    lambda: K.UdpBaseDriver._processDiscoverData(Dummy(), b"", "a"),
    lambda: K.BleMasterDriver._devDisconnectedCb(Dummy(), None),
    lambda: K.CommDriver._processEvent(Dummy(), 1, None, None, None),
    lambda: K.CommDriver._processMasterEventsState(Dummy(), 1, 2, 3, 4, 5),
    lambda: K.CommDriver._checkUpdateEvents(Dummy()),
    lambda: asyncio.run(K.BleMasterDriver._initAfterConnect(Dummy(), None)),
    lambda: asyncio.run(K.BleMasterDriver._cleanupBeforeDisonnect(Dummy(), None)),
])
def test_abstract_transport_operations(call):
    with pytest.raises(H.NotImplementedAbstract):
        call()


def test_asynchronous_operations_give_coroutines():
    coro = K.BleBaseDriver.checkBluetooth()
    assert asyncio.iscoroutine(coro)
    ok, message = asyncio.run(coro)
    assert ok is False and message.startswith("Bluetooth: an unexpected error occurred: ")
    coro = K.BleMasterDriver._initAfterConnect(Dummy(), "client")
    coro.close()


def test_signature_errors_come_before_the_body():
    with pytest.raises(TypeError):
        K.UdpBaseDriver()
    with pytest.raises(TypeError):
        K.EthBaseDriver.refreshOptions(Dummy())
    with pytest.raises(TypeError):
        K.UsbSerial.write(Dummy(), 1, 0)
    with pytest.raises(TypeError):
        M.write(Dummy(), 1, 2)


def test_tcp_listener_constructor_does_nothing():
    d = K.TcpListenerBaseDriver(["p"], {"o": 1}, 1, timeout=1.0)
    assert not hasattr(d, "_active") and not hasattr(d, "portNumbering")
