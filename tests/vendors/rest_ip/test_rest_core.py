"""The REST request core: body encoding, reply decoding, error mapping, receive statistics."""
import json
import math

import pytest

import tarnvik.base.Halvix as H

ADDR = "10.0.0.7:8080"


@pytest.fixture
def R(K):
    return K.RestCommDriver


class Stat:
    def __init__(self):
        self.values = []
        self.receiveDuration = self

    def add(self, v):
        self.values.append(v)


@pytest.mark.parametrize("data, body", [
    (None, None),
    (b"\x01\x02\xff", "[1,2,255]"),
    (bytearray(b"\x00"), "[0]"),
    ({"a": [1, 2], "b": {"c": None}}, '{"a":[1,2],"b":{"c":null}}'),
    ({"t": "\u00e9\u20ac"}, '{"t":"\\u00e9\\u20ac"}'),
    ("not json {", "not json {"),
    ("", ""),
    ([1, 2.5, True], "[1,2.5,true]"),
    (7, "7"),
])
def test_body_encoding(R, send, data, body):
    s = send("")
    R._getTlg(ADDR, s, "/p", None, data)
    assert s.calls == [((ADDR, "/p", body, None, None, False, 0), {"req": None})]


def test_arguments_reach_the_send_function(R, send, K):
    s = send('{"x": 1}')
    req = K.HttpBaseDriver.ReqMode.REQ_DELETE
    assert R._getTlg(ADDR, s, "/q", None, auth="Bearer abc", noLock=True, timeout=2.5, req=req) == {"x": 1}
    assert s.calls == [((ADDR, "/q", None, None, "Bearer abc", True, 2.5), {"req": req})]


@pytest.mark.parametrize("data", [float("nan"), {"v": math.inf}, object(), {1j: 2}])
def test_body_that_is_no_json_fails_before_sending(R, send, data):
    s = send("")
    with pytest.raises((ValueError, TypeError)):
        R._getTlg(ADDR, s, "/p", None, data)
    assert s.calls == []


@pytest.mark.parametrize("reply, result", [
    ("", None),
    ("null", None),
    ('[{"code": 5, "text": "x"}]', [{"code": 5, "text": "x"}]),
    ('{"code": 0, "value": [1]}', {"code": 0, "value": [1]}),
    ('{"value": [1]}', {"value": [1]}),
    ('{"code": null}', {"code": None}),
    ('{"code": false}', {"code": False}),
    ('"text"', "text"),
    ("12", 12),
])
def test_replies_that_are_no_error(R, send, reply, result):
    st = Stat()
    assert R._getTlg(ADDR, send(reply), "/p", st) == result
    assert len(st.values) == 1 and st.values[0] >= 0


@pytest.mark.parametrize("reply, cls, message, code", [
    ({"code": 150, "text": "T"}, H.PermissionDeniedException, "T for %s (150)" % ADDR, 150),
    ({"code": 5}, H.RequestException, "Request failed for %s: None (5)" % ADDR, 5),
    ({"code": 702, "text": "Settings not applicable"}, H.RequestException,
     "Request failed for %s: Settings not applicable (702)" % ADDR, 702),
    ({"code": 311, "text": "x", "iolinkError": {}}, H.RequestException, "Request failed for %s: x (311)" % ADDR,
     311),
    ({"code": 311, "text": "x", "iolinkError": {"code": 32785, "text": "Index not available"}},
     H.IOLinkException, "Index not available", 32785),
    ({"code": 311, "iolinkError": {"code": 32785}}, H.IOLinkException, "IO-Link error code 0x8011", 32785),
    ({"code": 311, "iolinkError": {"code": 32785, "text": ""}}, H.IOLinkException, "IO-Link error code 0x8011",
     32785),
    # An iolinkError without an integer code counts as absent.
    ({"code": 311, "text": "x", "iolinkError": {"code": "8011", "text": "t"}}, H.RequestException,
     "Request failed for %s: x (311)" % ADDR, 311),
    ({"code": 311, "text": "x", "iolinkError": "broken"}, H.RequestException,
     "Request failed for %s: x (311)" % ADDR, 311),
    # A code that is no integer still fails, with code -1.
    ({"code": "E7", "text": "bad"}, H.RequestException, "Request failed for %s: bad (E7)" % ADDR, -1),
    ({"code": 1.5}, H.RequestException, "Request failed for %s: None (1.5)" % ADDR, -1),
    ({"code": 10 ** 30, "text": 3}, H.RequestException, "Request failed for %s: 3 (%d)" % (ADDR, 10 ** 30), -1),
])
def test_error_mapping(R, send, reply, cls, message, code):
    st = Stat()
    with pytest.raises(cls) as e:
        R._getTlg(ADDR, send(json.dumps(reply)), "/p", st)
    assert type(e.value) is cls
    assert str(e.value) == message and e.value.code == code
    assert len(st.values) == 1


def test_permission_denied_is_a_request_exception(R, send):
    with pytest.raises(H.RequestException):
        R._getTlg(ADDR, send('{"code": 150, "text": "no"}'), "/p", None)


def test_iolink_text_comes_from_the_device_description(R, send):
    class Iodd:
        def _getErrorText(self, code):
            return "device says %X" % code

    with pytest.raises(H.IOLinkException) as e:
        R._getTlg(ADDR, send('{"code": 1, "iolinkError": {"code": 32817}}'), "/p", None, iodd=Iodd())
    assert str(e.value) == "device says 8031" and e.value.code == 32817


@pytest.mark.parametrize("reply", ["{", "nope", '{"value": [1, 2', "\ud800"])
def test_invalid_json(R, send, reply):
    st = Stat()
    with pytest.raises(H.RequestException) as e:
        R._getTlg(ADDR, send(reply), "/p", st)
    assert str(e.value) == "Request failed for %s: Invalid JSON data" % ADDR and e.value.code == 0
    assert st.values == []


def test_send_failure_passes_unchanged_and_records_nothing(R, send):
    st = Stat()
    boom = H.DriverException("Failed to read request for %s: 503" % ADDR)
    with pytest.raises(H.DriverException) as e:
        R._getTlg(ADDR, send(boom), "/p", st)
    assert e.value is boom and st.values == []


def test_stat_false_records_nothing(R, send):
    R._getTlg(ADDR, send("{}"), "/p", False)


def test_stat_without_receive_duration_fails_clearly(R, send):
    with pytest.raises(AttributeError):
        R._getTlg(ADDR, send("{}"), "/p", object())


@pytest.mark.parametrize("value, body", [
    (b"\x01\x02", '{"value":[1,2]}'),
    (bytearray(b"\x07"), '{"value":[7]}'),
    (5, '{"value":5}'),
    ("ab", '{"value":"ab"}'),
    ([1, 2], '{"value":[1,2]}'),
])
def test_set_value(R, send, value, body):
    for op in (R._setTlgValue, R._setTlgValueStr):
        s = send('{"ok": 1}')
        assert op(ADDR, s, "/w", None, value, "tok") == {"ok": 1}
        assert s.calls == [((ADDR, "/w", body, None, "tok", False, 0), {"req": None})]


@pytest.mark.parametrize("reply, none_code, result", [
    ("nojson", 0, None),
    ('{"code": 404, "text": "x"}', 404, None),
    ('{"code": 150, "text": "x"}', 150, None),
    ('{"v": 1}', 404, {"v": 1}),
])
def test_none_code(R, send, reply, none_code, result):
    assert R._getTlgWithNoneCode(ADDR, send(reply), "/p", None, none_code) == result


@pytest.mark.parametrize("reply, none_code, cls", [
    ('{"code": 404, "text": "x"}', 405, H.RequestException),
    ('{"code": 1, "iolinkError": {"code": 404}}', 404, H.IOLinkException),
    ("nojson", 1, H.RequestException),
])
def test_none_code_other_failures_propagate(R, send, reply, none_code, cls):
    with pytest.raises(cls):
        R._getTlgWithNoneCode(ADDR, send(reply), "/p", None, none_code)


def test_none_code_matches_a_request_exception_of_the_send_function(R, send):
    assert R._getTlgWithNoneCode(ADDR, send(H.RequestException("x", 9)), "/p", None, 9) is None
    with pytest.raises(H.RequestException):
        R._getTlgWithNoneCode(ADDR, send(H.RequestException("x", 9)), "/p", None, 8)


def test_send_function_that_reenters(R, send):
    def inner(*a, **kw):
        return json.dumps(R._getTlg(ADDR, send('{"deep": 1}'), "/i", None))

    assert R._getTlg(ADDR, inner, "/p", None) == {"deep": 1}


@pytest.mark.parametrize("reply", [5, object(), b"\xff"])
def test_send_function_returning_no_text(R, send, reply):
    with pytest.raises((TypeError, H.RequestException)):
        R._getTlg(ADDR, send(reply), "/p", None)


def test_port_status(R):
    P = R.PortStatus
    assert [int(P.NOT_CONNECTED), int(P.PREOPERATE), int(P.OPERATE), int(P.COMM_ERROR)] == [0, 1, 2, 3]
    assert [m.active() for m in (P.NOT_CONNECTED, P.PREOPERATE, P.OPERATE, P.COMM_ERROR)] == \
        [False, True, True, False]


def test_class_data(R):
    assert R.FORMAT == "?format=byteArray"
    assert sorted(R._httpCodes) == [200, 201, 204, 400, 403, 404, 500]
    assert R._httpCodes[403] == ("Forbidden", "The user is not permitted to perform the requested operation")
    assert R()._checkUpdateEvents("x") is None


def test_authorisation_never_logged(api, make_base, fake, K):
    b = make_base()
    K.RestCommDriver._setTlgValue(fake.address, b._sendRcv, "/iolink/v1/devices/master1port1/parameters/20/value",
                                  None, b"\x01", auth="Bearer s3cret-token")
    assert fake.requests[-1][2]["Authorization"] == "Bearer s3cret-token"
    assert not [line for line in api._logger.lines() if "s3cret" in line]
