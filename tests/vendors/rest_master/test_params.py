"""ISDU parameters, device identification and block parameterisation."""
import json

import pytest

import tarnvik.base.Halvix as H
from tarnvik.base import _KavrelBase as B

F = B.MultiDataFunc
M = B.IoddMasterDriver


class Stat:
    def __init__(self):
        self.values = []
        self.receiveDuration = self

    def add(self, v):
        self.values.append(v)


def test_device_info(master, fake, rest_fake, make_master):
    infos = master.getDeviceInfo()
    assert infos == [fake.devices[p].identification for p in range(4)]
    assert master.getDeviceInfo(2) == fake.devices[2].identification
    assert master.getDeviceInfo([2]) == [fake.devices[2].identification]
    assert fake.paths()[-1] == "/iolink/v1/devices/master1port3/identification"
    one = make_master(rest_fake(num_ports=1))
    assert isinstance(one.getDeviceInfo(), dict)


def test_device_info_of_empty_port(master, fake):
    del fake.devices[1]
    fake.script(200, "not json", path="/iolink/v1/devices/master1port3/")
    assert master.getDeviceInfo() == [fake.devices[0].identification, {}, {}, fake.devices[3].identification]


def test_device_info_bad_port(master):
    with pytest.raises(TypeError):
        master.getDeviceInfo([object()])


@pytest.mark.parametrize("sub, path", [
    (0, "/iolink/v1/devices/master1port1/parameters/16/value?format=byteArray"),
    (3, "/iolink/v1/devices/master1port1/parameters/16/subindices/3/value?format=byteArray"),
])
def test_read_paths(master, fake, sub, path):
    fake.devices[0].params[(16, sub)] = b"AB"
    assert master.read(0, 16, sub) == b"AB"
    assert fake.paths() == [path]


@pytest.mark.parametrize("value, result", [([65, 66], b"AB"), ([], b"")])
def test_read_values(master, fake, value, result):
    fake.script(200, {"value": value})
    got = master.read(0, 16)
    assert got == result and type(got) is bytes


@pytest.mark.parametrize("reply, error", [
    ({"other": 1}, 'without "value": {\'other\': 1}'),
    ([{"value": [1]}], 'without "value": [{\'value\': [1]}]'),
    ({"value": [256]}, 'without a list of byte values in "value": {\'value\': [256]}'),
    ({"value": "AB"}, 'without a list of byte values in "value": {\'value\': \'AB\'}'),
    ({"value": {"1": 2}}, "without a list of byte values in "),
    ({"value": [1.5]}, "without a list of byte values in "),
])
def test_read_lying_replies(master, fake, reply, error):
    fake.script(200, reply)
    with pytest.raises(H.DriverException) as e:
        master.read(0, 16)
    assert e.value.message.startswith("Reply of %s %s" % (fake.address, error))


def test_read_with_callers_statistics(master, fake):
    st = Stat()
    master._getStat = lambda port: pytest.fail("own statistics taken")
    master.read(0, 16, 0, st)
    assert len(st.values) == 1


def test_read_errors_pass(master, fake):
    with pytest.raises(H.IOLinkException) as e:
        master.read(0, 99)
    assert e.value.code == 0x8011
    fake.script(403, {"code": 150, "text": "login"})
    with pytest.raises(H.PermissionDeniedException):
        master.read(0, 16)


def test_write(master, fake):
    assert master.write(0, 16, 0, b"\x01\xff", None) == 0
    assert fake.requests[-1][:2] == ("POST", "/iolink/v1/devices/master1port1/parameters/16/value")
    assert json.loads(fake.requests[-1][3]) == {"value": [1, 255]}
    assert fake.devices[0].params[(16, 0)] == b"\x01\xff"


@pytest.mark.parametrize("port, index, path", [
    ("master1port1/../../../gateway/reset?", 16,
     "/iolink/v1/devices/master1port1%2F..%2F..%2F..%2Fgateway%2Freset%3F/parameters/16/value"),
    ("..", 16, "/iolink/v1/devices/%2E%2E/parameters/16/value"),
    (".", 16, "/iolink/v1/devices/%2E/parameters/16/value"),
    ("a#b%41", 16, "/iolink/v1/devices/a%23b%2541/parameters/16/value"),
    ("...", 16, "/iolink/v1/devices/.../parameters/16/value"),
    (0, "16", "/iolink/v1/devices/master1port1/parameters/16/value"),
])
def test_write_keeps_callers_text_inside_its_path_segment(master, fake, port, index, path):
    fake.script(200, "")
    master.write(port, index, 0, b"\x01", None)
    assert fake.requests[-1][:2] == ("POST", path)


@pytest.mark.parametrize("index, error", [
    ("../../gateway/reset?", ValueError),
    ("16/subindices/2", ValueError),
    ("0x10", ValueError),
    (" 16", ValueError),
    ("", ValueError),
    ("\u0661\u0666", ValueError),
    (16.0, TypeError),
    (b"16", TypeError),
    (None, TypeError),
])
def test_an_index_is_an_integer_or_decimal_text(master, fake, index, error):
    with pytest.raises(error, match="index must be an integer or decimal text"):
        master.read(0, index)
    with pytest.raises(error, match="index must be an integer or decimal text"):
        master.write(0, index, 0, b"\x01", None)
    assert fake.requests == []


@pytest.mark.parametrize("status, reply, code", [
    (403, {"code": 150, "text": "login"}, 150),
    (400, {"code": 305, "text": "bad"}, 305),
    (200, "no json at all", -1),
])
def test_write_refused_returns_code(master, fake, status, reply, code):
    fake.script(status, reply)
    assert master.write(0, 16, 0, b"\x01", None) == code


def test_write_iolink_error_raises(master, fake):
    fake.script(400, {"code": 311, "text": "x", "iolinkError": {"code": 0x8023, "text": "Read only"}})
    with pytest.raises(H.IOLinkException):
        master.write(0, 16, 0, b"\x01", None)


# ---- block parameterisation

def test_capabilities(master):
    caps = master.multiDataCapabilities()
    assert caps == (M.MultiDataCapabilities.READ, M.MultiDataCapabilities.WRITE) and list(caps) == [1, 2]


def test_prepare_and_read_device_entries(master, fake, iodd):
    dev = iodd(2, {"name": 18})
    fake.devices[2].params[(16, 3)] = b"S"
    prepared, coll = master.prepareMultiData(F.DEVICE | F.READ, None, dev, 16, 0)
    assert prepared == [] and coll == [[(F.DEVICE | F.READ, (dev, 16, 0))],
                                       {"direction": "read", "parameters": [{"identifier": {"index": 16}}]}]
    assert master.prepareMultiData(F.DEVICE | F.READ | F.RAW, coll, dev, 16, 3)[1] is coll
    master.prepareMultiData(F.DEVICE | F.READ, coll, dev, "name", 0)
    master.prepareMultiData(F.DEVICE | F.READ, coll, dev, 99, None)
    assert coll[1]["parameters"][1:] == [{"identifier": {"index": 16, "subIndex": 3}},
                                         {"identifier": {"index": 18}}, {"identifier": {"index": 99}}]
    result = master.readMultiData([], coll)
    assert fake.paths() == ["/iolink/v1/devices/master1port3/blockparametrization?format=byteArray"]
    v = result["variable"]
    assert v[16] == ("decoded", 16, 0, b"Vendor")
    assert v[(16, 3)] == bytearray(b"S") and type(v[(16, 3)]) is bytearray
    assert v["name"] == ("decoded", 18, 0, b"Product 3")
    assert isinstance(v[(99, None)], H.IOLinkException) and v[(99, None)].code == 0x8011


def test_read_reply_edge_cases(master, fake):
    _, coll = master.prepareMultiData(F.READ, None, 1, 16, 0)
    fake.script(200, [{"identifier": {"index": 16}, "result": {"parameterExchangeResult": "READ_FAILURE",
                                                               "iolinkError": {"code": 33, "text": ""}}},
                      {"identifier": {"index": 17}, "result": {"parameterExchangeResult": "READ_SUCCESS",
                                                               "content": {"value": [1]}}}])
    v = master.readMultiData([], coll)["variable"]
    assert list(v) == [16] and str(v[16]) == "33" and v[16].code == 33
    fake.script(200, [])
    assert master.readMultiData([], coll) == {}


@pytest.mark.parametrize("first, second, message", [
    ((F.READ, None, [1, 2], 16, 0), None, "Multi port access not supported"),
    ((F.READ, None, 0, 16, 0), (F.READ, 1, 16, 0), "Multi port access not supported"),
    ((F.READ, None, 0, 16, 0), (F.WRITE, 0, 16, 0), "Mixing methods not allowed"),
    ((F.READ_PROCESS_DATA, None, 0, 16, 0), None, "Function not supported for multi data by this master"),
])
def test_prepare_refusals(master, first, second, message):
    with pytest.raises(H.DriverException, match=message):
        _, coll = master.prepareMultiData(*first)
        before = json.dumps(coll[1])
        try:
            master.prepareMultiData(second[0], coll, *second[1:])
        finally:
            assert json.dumps(coll[1]) == before and len(coll[0]) == 1


def test_empty_port_list_changes_nothing(master):
    assert master.prepareMultiData(F.READ, None, [], 16, 0) == ([], None)


def test_too_few_arguments(master):
    with pytest.raises(IndexError):
        master.prepareMultiData(F.READ, None, 0, 16)


def test_direction_checks(master):
    _, reads = master.prepareMultiData(F.READ, None, 0, 16, 0)
    _, writes = master.prepareMultiData(F.WRITE, None, 0, 16, 0)
    with pytest.raises(H.DriverException, match="Is not a read multi data collection"):
        master.readMultiData([], writes)
    with pytest.raises(H.DriverException, match="Is not a write multi data collection"):
        master.writeMultiData([], reads, {"variable": {}}, 0)


def test_write_collection(master, fake, iodd):
    dev = iodd(1, {"tag": 24})
    fake.devices[1].read_only = (17,)
    _, coll = master.prepareMultiData(F.DEVICE | F.WRITE | F.RAW, None, dev, 16, 0)
    master.prepareMultiData(F.DEVICE | F.WRITE, coll, dev, "tag", 0)
    master.prepareMultiData(F.DEVICE | F.WRITE | F.RAW, coll, dev, 17, 2)
    assert coll[1]["parameters"][0] == {"identifier": {"index": 16}, "content": {"value": None}}
    result = master.writeMultiData([], coll, {"variable": {16: b"\x01\x02", "tag": "hi", (17, 2): [9]}}, 0)
    assert result == {"variable": {16: 0, 24: 0, (17, 2): 0x8023}}
    sent = json.loads(fake.requests[-1][3])
    assert [p["content"]["value"] for p in sent["parameters"]] == [[1, 2], [104, 105], [9]]
    assert fake.devices[1].params[(24, 0)] == b"hi"
    # Executed again with other values.
    master.writeMultiData([], coll, {"variable": {16: b"\x03", "tag": "a", (17, 2): b""}}, 0)
    assert fake.devices[1].params[(16, 0)] == b"\x03"


def test_write_missing_value_sends_nothing(master, fake):
    _, coll = master.prepareMultiData(F.WRITE, None, 0, 16, 0)
    with pytest.raises(KeyError):
        master.writeMultiData([], coll, {"variable": {17: b"x"}}, 0)
    assert fake.requests == []


def test_write_index_mismatch(master):
    _, coll = master.prepareMultiData(F.WRITE, None, 0, 16, 0)
    coll[1]["parameters"][0]["identifier"]["index"] = 17
    with pytest.raises(H.DriverException, match="Write index mismatch"):
        master.writeMultiData([], coll, {"variable": {16: b"x"}}, 0)


def test_empty_write_reply(master, fake):
    _, coll = master.prepareMultiData(F.WRITE, None, 0, 16, 0)
    fake.script(200, [])
    assert master.writeMultiData([], coll, {"variable": {16: b"x"}}, 0) == {"variable": {}}
