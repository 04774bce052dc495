"""The ifm request layer: request texts, result codes, statistics and the datachanged services."""

import json

import pytest

import tarnvik.base.Halvix as H
from tarnvik.base import _Kavrel as K

C = K.IfmCommDriver


class Stat:
    """A statistics object that records what is added."""

    class Member:
        def __init__(self):
            self.values = []

        def add(self, v):
            self.values.append(v)

    def __init__(self):
        self.receiveDuration = Stat.Member()


def answering(*replies):
    """A send function that answers with `replies` in turn and records the request texts."""
    sent = []
    queue = list(replies)

    def send(address, text, stat, auth, noLock, timeout):
        sent.append((address, text, stat, auth, noLock, timeout))
        r = queue.pop(0)
        return r if isinstance(r, (str, bytes, bytearray)) or r is None else json.dumps(r)

    send.sent = sent
    return send


def test_getdata_text_and_value():
    send = answering({"code": 200, "data": {"value": 17}})
    assert C._getTlgValue("M", send, "/sensors/port[2]/value/getdata", None) == 17
    assert send.sent[0][1] == '{"code":"request","cid":-1,"adr":"/sensors/port[2]/value/getdata"}'
    # The send function gets the six arguments in order.
    assert send.sent[0][0] == "M" and send.sent[0][3:] == (None, False, 0)


def test_setdata_texts_and_results():
    send = answering({"code": 200}, {"code": 200}, {"code": 230})
    dur = C.Duration.UPTIME
    assert C._setTlgValue("M", send, "/sensors/port[2]/mode", None, 3, duration=dur) is None
    assert C._setTlgValueStr("M", send, "/sensors/port[2]/mode/setdata", None, 3, duration="uptime") is None
    assert C._setTlgValue("M", send, "/a", None, "abc", cid=7) == "OK but needs reboot (230)"
    assert [s[1] for s in send.sent] == [
        '{"code":"request","cid":-1,"adr":"/sensors/port[2]/mode/setdata","data":{"newvalue":3,"duration":"uptime"}}',
        '{"code":"request","cid":-1,"adr":"/sensors/port[2]/mode/setdata","data":{"newvalue":"3","duration":"uptime"}}',
        '{"code":"request","cid":7,"adr":"/a/setdata","data":{"newvalue":"abc"}}',
    ]


@pytest.mark.parametrize("data, auth, piece", [
    (None, None, ""),
    ({}, (), ""),
    ("", None, ""),
    ({"newvalue": 5}, None, ',"data":{"newvalue":5}'),
    ({"t": "ä€"}, None, ',"data":{"t":"\\u00e4\\u20ac"}'),
    ('"index":16,"subindex":0', None, ',"data":{"index":16,"subindex":0}'),
    (None, ("user", "pässwort"), ',"auth":{"user":"dXNlcg==","passwd":"cMOkc3N3b3J0"}'),
    (None, (b"\x00\xff", ""), ',"auth":{"user":"AP8=","passwd":""}'),
])
def test_data_and_auth_members(data, auth, piece):
    send = answering({"code": 200})
    C._getTlg("M", send, "x", None, data, auth)
    assert send.sent[0][1] == '{"code":"request","cid":-1,"adr":"x"' + piece + "}"


@pytest.mark.parametrize("caller_text, written", [
    ('a"b', '"a\\"b"'),
    ("back\\slash", '"back\\\\slash"'),
    ("zeile\n", '"zeile\\n"'),
    ("größe", '"gr\\u00f6\\u00dfe"'),
    ("\U0001F600", '"\\ud83d\\ude00"'),
])
def test_caller_texts_are_json_strings(caller_text, written):
    """A quote in caller text adds no member; non-ASCII goes as \\u escapes, so the request stays ASCII."""
    send = answering(*[{"code": 200}] * 4)
    C._getTlg("M", send, caller_text, None)
    C._setTlgValue("M", send, "/p", None, caller_text, duration=caller_text)
    C._subscribe("M", send, "/t", None, caller_text, [caller_text, "b"])
    C._unsubscribe("M", send, "/t", None, caller_text)
    texts = [s[1] for s in send.sent]
    assert texts[0] == '{"code":"request","cid":-1,"adr":' + written + "}"
    assert texts[1].endswith('"data":{"newvalue":' + written + ',"duration":' + written + "}}")
    assert texts[2].endswith('"data":{"callback":' + written + ',"datatosend":[' + written + ',"b"]}}')
    for t in texts:
        t.encode("ascii")
        json.loads(t)


@pytest.mark.parametrize("reply, kind, text, code", [
    ({"code": 404}, "RequestException", "Request failed for M: Service not found (404)", 404),
    ({"code": 231}, "RequestException", "Request failed for M: OK but block request not finished (231)", 231),
    ({"code": 232}, "RequestException", None, 232),
    ({"code": 233}, "RequestException", None, 233),
    ({"code": 531}, "RequestException", "Request failed for M: IO-Link error (531)", 531),
    ({"code": 531, "error": ""}, "RequestException", "Request failed for M: IO-Link error (531)", 531),
    ({"code": 999}, "RequestException", "Request failed for M: code 999", 999),
    ({"code": 531, "error": "8011"}, "IOLinkException", None, 0x8011),
])
def test_result_codes(reply, kind, text, code):
    with pytest.raises(getattr(H, kind)) as e:
        C._getTlgValue("M", answering(reply), "/a/getdata", None)
    assert e.value.code == code
    if text:
        assert str(e.value) == text


@pytest.mark.parametrize("reply, error", [
    ("not json", json.JSONDecodeError),
    ("", json.JSONDecodeError),
    (None, TypeError),
    (b"\xff\xfe", (json.JSONDecodeError, UnicodeDecodeError)),
    ({"data": {"value": 1}}, H.DriverException),
    ([1, 2], H.DriverException),
    ({"code": 200}, H.DriverException),
    ({"code": 200, "data": {}}, H.DriverException),
    ({"code": 200, "data": [1]}, H.DriverException),
    ({"code": "200", "data": {"value": 1}}, H.DriverException),
    ({"code": True, "data": {"value": 1}}, H.DriverException),
    ({"code": 531, "error": "xyz"}, ValueError),
    ({"code": 531, "error": 12}, TypeError),
])
def test_malformed_replies(reply, error):
    """A lying peer gives a clear Python error; nothing is recorded for an undecodable reply."""
    stat = Stat()
    with pytest.raises(error):
        C._getTlgValue("M", answering(reply), "/a/getdata", stat)
    decodable = not isinstance(reply, str) and reply is not None and not isinstance(reply, bytes)
    assert len(stat.receiveDuration.values) == (1 if decodable else 0)


@pytest.mark.parametrize("reply, text", [
    ({"code": 200}, 'Reply of M without "data": {\'code\': 200}'),
    ({"code": 200, "data": {"other": 1}}, 'Reply of M without "value": {\'other\': 1}'),
    ({"cid": 1, "code": 200, "data": {"items": ["x" * 200]}},
     "Reply of M without \"value\": {'items': ['" + "x" * 108 + "..."),
    ([{"value": "v"}], 'Reply of M without "code": [{\'value\': \'v\'}]'),
])
def test_a_reply_of_another_request_says_what_came(reply, text):
    with pytest.raises(H.DriverException) as e:
        C._getTlgValue("M", answering(reply), "/a/getdata", None)
    assert e.value.message == text


def test_duration_recorded_once_per_decoded_reply():
    stat = Stat()
    C._getTlg("M", answering({"code": 200}), "/a", stat)
    with pytest.raises(H.RequestException):
        C._getTlg("M", answering({"code": 500}), "/a", stat)
    assert len(stat.receiveDuration.values) == 2 and all(v >= 0 for v in stat.receiveDuration.values)


def test_send_failure_passes_unchanged():
    class Gone(Exception):
        pass

    def send(*a):
        raise Gone("cable")

    stat = Stat()
    with pytest.raises(Gone):
        C._getTlg("M", send, "/a", stat)
    assert stat.receiveDuration.values == []


@pytest.mark.parametrize("call", [
    lambda send: C._getTlgData("M", send, "/a", None),
    lambda send: C._getTlgValue("M", send, "/a/getdata", None),
    lambda send: C._getSubscriptionInfo("M", send, "/a", None, "cb"),
    lambda send: C._getTlgMulti("M", send, ["/a"], None),
])
def test_code_230_on_a_data_request_gives_none(call):
    assert call(answering({"code": 230})) is None


def test_code_230_gives_its_text():
    assert C._getTlg("M", answering({"code": 230}), "/a", None) == "OK but needs reboot (230)"


def test_getdatamulti_text_keys_and_strip():
    reply = {"code": 200, "data": {"/sensors/port[1]/value": {"code": 200, "data": 5},
                                   "sensors/port[2]/value": {"code": 200, "data": 7}}}
    send = answering(reply, reply, reply, reply)
    adrs = ["/port[1]/value/getdata", "/port[2]/value"]
    assert C._getTlgMulti("M", send, adrs, None, base="/sensors") == {"/port[1]/value": 5, "/port[2]/value": 7}
    assert send.sent[0][1] == ('{"code":"request","cid":-1,"adr":"/getdatamulti","data":{"datatosend":'
                               '["/sensors/port[1]/value", "/sensors/port[2]/value"]}}')
    assert C._getTlgMulti("M", send, adrs, None, base="/sensors", strip="") == {
        "/sensors/port[1]/value": 5, "/sensors/port[2]/value": 7}
    assert C._getTlgMulti("M", send, adrs, None, strip="/other") == {
        "/sensors/port[1]/value": 5, "/sensors/port[2]/value": 7}
    assert list(C._getTlgMulti("M", send, [], None)) == ["/sensors/port[1]/value", "/sensors/port[2]/value"]
    assert send.sent[-1][1].endswith('"data":{"datatosend":[]}}')


@pytest.mark.parametrize("items, error, text", [
    ({"/a": {"code": 200, "data": 1}, "/b": {"code": 503}}, H.DriverException, "Failed to read /b: Service Unavailable"),
    ({"/a": {"code": 777}}, H.DriverException, "Failed to read /a: code 777"),
    ({"/a": {"data": 1}}, H.DriverException, 'Reply of M without "code": {\'data\': 1}'),
    ({"/a": {"code": 200}}, H.DriverException, 'Reply of M without "data": {\'code\': 200}'),
    ({"/a": 5}, H.DriverException, 'Reply of M without "code": 5'),
    ([1], H.DriverException, 'Reply of M without an object in "data": [1]'),
])
def test_getdatamulti_failing_items(items, error, text):
    with pytest.raises(error) as e:
        C._getTlgMulti("M", answering({"code": 200, "data": items}), ["/a", "/b"], None)
    if text:
        assert str(e.value) == text


def test_datachanged_services():
    send = answering({"code": 200, "data": {"subscription": True}}, {"code": 200}, {"code": 200}, {"code": 200})
    assert C._getSubscriptionInfo("M", send, "/timer[1]/counter", None, "http://h:1/") == {"subscription": True}
    assert C._subscribe("M", send, "/t", None, "cb", "/one", cid=3, duration=C.Duration.ONCE) is None
    assert C._subscribe("M", send, "/t", None, "cb", ("/a", "/b")) is None
    assert C._unsubscribe("M", send, "/t", None, "cb") is None
    assert [s[1] for s in send.sent] == [
        '{"code":"request","cid":-1,"adr":"/timer[1]/counter/datachanged/getsubscriptioninfo",'
        '"data":{"callback":"http://h:1/"}}',
        '{"code":"request","cid":3,"adr":"/t/datachanged/subscribe","data":{"callback":"cb","datatosend":["/one"],'
        '"duration":"once"}}',
        '{"code":"request","cid":-1,"adr":"/t/datachanged/subscribe","data":{"callback":"cb","datatosend":["/a","/b"]}}',
        '{"code":"request","cid":-1,"adr":"/t/datachanged/unsubscribe","data":{"callback":"cb"}}',
    ]


@pytest.mark.parametrize("fn, args, error", [
    ("_getTlg", ("M", None, 5, None), TypeError),
    ("_getTlg", ("M", None, "/a", None, None, None, "x"), TypeError),
    ("_getTlg", ("M", None, "/a", None, None, ("only",)), ValueError),
    ("_getTlg", ("M", None, "/a", None, None, ("u", 5)), TypeError),
    ("_getTlg", ("M", None, "\ud800", None), UnicodeEncodeError),
    ("_getTlg", ("M", None, "/a", None, None, None, 10 ** 30), (ValueError, OverflowError)),
    ("_getTlgMulti", ("M", None, 5, None), TypeError),
    ("_getTlgMulti", ("M", None, [1], None), TypeError),
])
def test_hostile_arguments(fn, args, error):
    send = answering({"code": 200})
    args = (args[0], send) + args[2:]
    with pytest.raises(error):
        getattr(C, fn)(*args)
    assert send.sent == []


def test_callback_that_reenters_the_layer():
    inner = answering({"code": 200, "data": {"value": 1}})

    def send(address, text, stat, auth, noLock, timeout):
        v = C._getTlgValue(address, inner, "/inner/getdata", None)
        return json.dumps({"code": 200, "data": {"value": v + 1}})

    assert C._getTlgValue("M", send, "/outer/getdata", None) == 2


def test_enumerations():
    assert str(C.Duration.UPTIME) == "uptime"
    assert str(C.PortStatus.OPERATE) == "OPERATE" and C.PortStatus.fromStr("operate") is C.PortStatus.OPERATE
    assert C.PortStatus(3) is C.PortStatus.COMM_ERROR
    assert [s.active() for s in C.PortStatus] == [False, True, True, False]
