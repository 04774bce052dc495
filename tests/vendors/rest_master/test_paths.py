"""The static path builders of the REST master driver."""
import pytest


@pytest.mark.parametrize("call, args, path", [
    ("_getBaseAdr", (), "/iolink/v1/"),
    ("_getBaseAdr", ("api",), "/api/"),
    ("_getBaseAdr", ("/x",), "/x/"),
    ("_getBaseAdr", ("x/",), "/x/"),
    ("_getBaseAdr", ("",), "/"),
    ("_getGatewayAdr", (), "/iolink/v1/gateway/"),
    ("_getGatewayEventAdr", (), "/iolink/v1/gateway/events"),
    ("_getMastersAdr", (), "/iolink/v1/masters"),
    ("_getMasterAdr", (1,), "/iolink/v1/masters/1/"),
    ("_getMasterAdr", (2, "api"), "/api/masters/2/"),
    ("_getPortAdr", (0,), "/iolink/v1/masters/1/ports/1/"),
    ("_getPortAdr", ("4",), "/iolink/v1/masters/1/ports/4/"),
    ("_getPortAdr", (1, 2), "/iolink/v1/masters/2/ports/2/"),
    ("_getPortAdr", (True,), "/iolink/v1/masters/1/ports/2/"),
    ("_getDsAdr", (3,), "/iolink/v1/masters/1/ports/4/datastorage"),
    ("_getDevsAdr", ("b",), "/b/devices/"),
    ("_getDevAdr", (0,), "/iolink/v1/devices/master1port1/"),
    ("_getDevAdr", ((2, 0),), "/iolink/v1/devices/master2port1/"),
    ("_getDevAdr", ([3, 1],), "/iolink/v1/devices/master3port2/"),
    ("_getDevAdr", ("my dev",), "/iolink/v1/devices/my dev/"),
    ("_getDevAdr", (2, "api"), "/api/devices/master1port3/"),
    ("_getBlockAdr", (1,), "/iolink/v1/devices/master1port2/blockparametrization"),
    ("_getIolEventAdr", (1,), "/iolink/v1/devices/master1port2/events"),
    ("_getParamAdr", (16,), "parameters/16/value"),
    ("_getParamAdr", (16, 0), "parameters/16/value"),
    ("_getParamAdr", (16, 3), "parameters/16/subindices/3/value"),
    ("_getParamAdr", (16, -1), "parameters/16/value"),
    ("_getParamAdr", (16, None), "parameters/16/value"),
    ("_getPortAdr", (2 ** 63 - 1,), "/iolink/v1/masters/1/ports/9223372036854775808/"),
    # Caller's text stays inside its own segment.
    ("_getPortAdr", ("../../gateway/reset?",), "/iolink/v1/masters/1/ports/..%2F..%2Fgateway%2Freset%3F/"),
    ("_getPortAdr", ("..",), "/iolink/v1/masters/1/ports/%2E%2E/"),
    ("_getMasterAdr", ("1#2",), "/iolink/v1/masters/1%232/"),
    ("_getPortAdr", (0, "%2F"), "/iolink/v1/masters/%252F/ports/1/"),
    ("_getDevAdr", ((".", 0),), "/iolink/v1/devices/master.port1/"),
    ("_getDevAdr", ("a/b?c#d",), "/iolink/v1/devices/a%2Fb%3Fc%23d/"),
    ("_getDevAdr", ("..",), "/iolink/v1/devices/%2E%2E/"),
    ("_getBaseAdr", ("api/../x?",), "/api/%2E%2E/x%3F/"),
    ("_getBaseAdr", ("/a//b/",), "/a//b/"),
    ("_getParamAdr", ("16",), "parameters/16/value"),
    ("_getParamAdr", ("016", 2), "parameters/016/subindices/2/value"),
])
def test_builders(K, call, args, path):
    # Reached on the class and on an instance alike: the builders hold no state.
    assert getattr(K.RestMasterDriver, call)(*args) == path


@pytest.mark.parametrize("call, args, error", [
    ("_getDevAdr", ((1, 2, 3),), ValueError),
    ("_getDevAdr", ((1,),), ValueError),
    ("_getDevAdr", (None,), TypeError),
    ("_getDevAdr", (1.5,), TypeError),
    ("_getDevAdr", ((1, "2"),), TypeError),
    ("_getPortAdr", (object(),), TypeError),
    ("_getPortAdr", (2 ** 80,), OverflowError),
    ("_getMasterAdr", (None,), TypeError),
    ("_getBaseAdr", (5,), TypeError),
    ("_getParamAdr", (16, 1.0), TypeError),
    ("_getParamAdr", (None,), TypeError),
    ("_getPortAdr", ("\udc80",), UnicodeEncodeError),
    ("_getParamAdr", ("16/../x",), ValueError),
    ("_getParamAdr", ("-1",), ValueError),
    ("_getParamAdr", ("1e3",), ValueError),
])
def test_bad_arguments_raise_python_errors(K, call, args, error):
    with pytest.raises(error):
        getattr(K.RestMasterDriver, call)(*args)


def test_tables(K):
    M = K.IoddMasterDriver
    R = K.RestMasterDriver
    assert R._modeCQmap[M.Mode.OPERATE] == ("IOLINK_MANUAL", "IOLINK_AUTOSTART")
    assert M.Mode.PREOPERATE not in R._modeCQmap
    assert R._dsmodeMap[3] == "TYPE_COMPATIBLE_DEVICE_V1.1_BACKUP_AND_RESTORE" and 5 not in R._dsmodeMap
