import datetime as dt
import random
import time

import isodate
import pytest

from comm_helpers import tmg
from tarnvik.base import _KavrelBase as K

C = K.CommDriver
T, Mo, S = K.Kavrel.EventType, K.Kavrel.EventMode, K.Kavrel.EventSource

MODES = {0x00: 0, 0x40: Mo.SINGLE_SHOT, 0x80: Mo.DISAPPEARED, 0xC0: Mo.APPEARED}
TYPES = {0x00: 0, 0x10: T.NOTIFICATION, 0x20: T.WARNING, 0x30: T.ERROR}


def expected_tmg(rec):
    code = rec[5] if len(rec) == 6 else (rec[5] | rec[6] << 8 if len(rec) > 6 else 0)
    return code, TYPES[rec[2] & 0x30], MODES[rec[1] & 0xC0], rec[4] > 0, rec[0]


# ---- TMG raw event record ----

def test_tmg_record_decodes_into_a_driver_event():
    counters = {}
    before = time.time()
    drvev, instance, master, port = C._parseTmgRawEvent(bytes.fromhex("00C03000000118"), 1, "addr", counters)
    assert drvev[:5] == (0x1801, T.ERROR, Mo.APPEARED, S.DEVICE, 1) and drvev[6] is None
    assert before <= drvev[5] <= time.time() and isinstance(drvev[5], float)
    assert (instance, master, port) == (0, False, 1) and counters == {1: 1}
    assert type(drvev) is tuple and len(drvev) == 7


@pytest.mark.parametrize("byte4", [0x01, 0xFF])
def test_tmg_master_byte_makes_a_master_event(byte4):
    rec = bytes([7, 0x40, 0x10, 0xAA, byte4, 0x10, 0x00, 0xEE, 0xEE])
    drvev, instance, master, _ = C._parseTmgRawEvent(rec, 2, None, {})
    assert (drvev[3], master, instance, drvev[0]) == (S.MASTER, True, 7, 0x10)


def test_tmg_qualifier_without_mode_or_type_bits_gives_plain_zero():
    drvev = C._parseTmgRawEvent(bytes([0, 0x3F, 0xCF, 0, 0, 1, 0]), 1, None, {})[0]
    assert drvev[1] == 0 and type(drvev[1]) is int
    assert drvev[2] == 0 and type(drvev[2]) is int


@pytest.mark.parametrize("rec,code", [(bytes([0, 0x40, 0, 0, 0, 0x34]), 0x34), (bytes([0, 0x40, 0, 0, 0]), 0)])
def test_tmg_short_records_take_the_code_bytes_there_are(rec, code):
    assert C._parseTmgRawEvent(rec, 1, None, {})[0][0] == code


@pytest.mark.parametrize("length", range(5))
def test_tmg_record_too_short_fails_before_counting(length):
    counters = {1: 4}
    with pytest.raises(IndexError):
        C._parseTmgRawEvent(bytes(range(1, length + 1)), 1, None, counters)
    assert counters == {1: 4}


def test_tmg_counters_are_per_port_in_one_map():
    counters = {}
    counts = [C._parseTmgRawEvent(tmg(5), p, None, counters)[0][4] for p in (1, 1, 2)]
    assert counts == [1, 2, 1] and counters == {1: 2, 2: 1}


@pytest.mark.parametrize("ret", [bytearray(tmg(0x1234)), memoryview(tmg(0x1234)), list(tmg(0x1234))])
def test_tmg_record_may_be_any_byte_sequence(ret):
    assert C._parseTmgRawEvent(ret, 1, None, {})[0][0] == 0x1234


@pytest.mark.parametrize("ret", ["0123456", None, 5, [0, 1, 2, 3, 300, 5]])
def test_tmg_record_that_is_no_bytes_is_refused(ret):
    with pytest.raises((TypeError, ValueError)):
        C._parseTmgRawEvent(ret, 1, None, {})


def test_tmg_records_fuzzed():
    rnd = random.Random(20261214)
    counters = {}
    for n in range(3000):
        rec = bytes(rnd.getrandbits(8) for _ in range(rnd.randrange(0, 12)))
        port = rnd.randrange(4)
        if len(rec) < 5:
            with pytest.raises(IndexError):
                C._parseTmgRawEvent(rec, port, None, counters)
            continue
        before = counters.get(port, 0)
        drvev, instance, master, key = C._parseTmgRawEvent(rec, port, None, counters)
        code, etype, mode, is_master, inst = expected_tmg(rec)
        assert (drvev[0], drvev[1], drvev[2], master, instance, key) == (code, etype, mode, is_master, inst, port)
        assert drvev[3] == (S.MASTER if is_master else S.DEVICE) and drvev[4] == before + 1


def test_tmg_record_wrong_counter_map_fails_cleanly():
    with pytest.raises(TypeError):
        C._parseTmgRawEvent(tmg(1), [], None, None)


# ---- REST event object ----

def rest(origin=None, time="10:20", severity="ERROR", mode="APPEARS", **message):
    message.setdefault("code", 0x1801)
    message["mode"] = mode
    return {"severity": severity, "origin": {} if origin is None else origin, "message": message, "time": time}


@pytest.mark.parametrize("origin,source,master,port", [
    ({"deviceAlias": "dev", "portNumber": 2}, S.DEVICE, False, 2),
    ({"portNumber": 3}, S.PORT, True, 3),
    ({"masterNumber": 1}, S.MASTER, True, None),
    ({"gateway": True}, S.GATEWAY, True, None),
    ({}, None, True, None),
    ({"portNumber": 0}, None, True, 0),
    ({"portNumber": 0, "masterNumber": 1}, S.MASTER, True, 0),
    ({"deviceAlias": "", "gateway": 1}, S.GATEWAY, True, None),
])
def test_rest_origin_gives_source_master_flag_and_port(origin, source, master, port):
    counters = {}
    drvev, instance, flag, key = C._parseRestEvent(rest(origin), 99, "addr", counters)
    assert (drvev[3], flag, key, instance) == (source, master, port, None)
    assert counters == {port: 1} and drvev[4] == 1


def test_rest_message_fields():
    drvev = C._parseRestEvent(rest(severity="NOTICE", mode="SINGLESHOT", code="0x10", text="hi"), 1, None, {})[0]
    assert drvev[:3] == ("0x10", T.NOTIFICATION, Mo.SINGLE_SHOT) and drvev[6] == "hi"
    drvev = C._parseRestEvent(rest(severity="warning", mode="disappeared"), 1, None, {})[0]
    assert drvev[1:3] == (T.WARNING, Mo.DISAPPEARED) and drvev[6] is None


@pytest.mark.parametrize("event,error", [
    ({"origin": {}, "message": {"code": 1, "mode": "APPEARS"}, "time": "x"}, KeyError),
    ({"severity": "ERROR", "message": {"code": 1, "mode": "APPEARS"}, "time": "x"}, KeyError),
    ({"severity": "ERROR", "origin": {}, "time": "x"}, KeyError),
    ({"severity": "ERROR", "origin": {}, "message": {"mode": "APPEARS"}, "time": "x"}, KeyError),
    ({"severity": "ERROR", "origin": {}, "message": {"code": 1}, "time": "x"}, KeyError),
    ({"severity": "ERROR", "origin": {}, "message": {"code": 1, "mode": "APPEARS"}}, KeyError),
    (rest(time=5), AttributeError),
    (rest(time=None), AttributeError),
    (rest(origin=[]), TypeError),
    (None, TypeError),
])
def test_rest_malformed_events_fail_before_counting(event, error):
    counters = {}
    with pytest.raises(error):
        C._parseRestEvent(event, 1, None, counters)
    assert counters == {}


@pytest.mark.parametrize("field,value,text", [
    ("severity", "notice", "EventType 'notice' not defined"),
    ("mode", "SOMETIMES", "EventMode 'SOMETIMES' not defined"),
])
def test_rest_unknown_names_fail_with_the_enumeration_error(field, value, text):
    event = rest(**{field: value})
    with pytest.raises(ValueError) as e:
        C._parseRestEvent(event, 1, None, {})
    assert str(e.value) == text


# ---- REST event time ----

def time_of(text):
    return C._parseRestEvent(rest(time=text), 1, None, {})[0][5]


@pytest.mark.parametrize("text,value", [
    ("2024-03-01T10:20:30", dt.datetime(2024, 3, 1, 10, 20, 30)),
    ("20240301T102030", dt.datetime(2024, 3, 1, 10, 20, 30)),
    ("2024-03-01T10:20:30.250Z", dt.datetime(2024, 3, 1, 10, 20, 30, 250000, dt.timezone.utc)),
    ("2024-03-01T10:20:30,5-02:30",
     dt.datetime(2024, 3, 1, 10, 20, 30, 500000, dt.timezone(-dt.timedelta(hours=2, minutes=30)))),
    ("2024-03-01T10:20+0100", dt.datetime(2024, 3, 1, 10, 20, tzinfo=dt.timezone(dt.timedelta(hours=1)))),
    ("2024-03-01T10.5+01", dt.datetime(2024, 3, 1, 10, 30, tzinfo=dt.timezone(dt.timedelta(hours=1)))),
    ("2024-061T10", dt.datetime(2024, 3, 1, 10)),
    ("2024-W09-5T10", dt.datetime(2024, 3, 1, 10)),
    ("2024W095T10", dt.datetime(2024, 3, 1, 10)),
    ("2024-03T10", dt.datetime(2024, 3, 1, 10)),
    ("10:20:30.5", dt.time(10, 20, 30, 500000)),
    ("10:20:30.1234567", dt.time(10, 20, 30, 123456)),
    ("10:20:30Z", dt.time(10, 20, 30, tzinfo=dt.timezone.utc)),
    ("10:20.5+05:30", dt.time(10, 20, 30, tzinfo=dt.timezone(dt.timedelta(hours=5, minutes=30)))),
    ("3:10:20:30.250", dt.datetime(1900, 1, 4, 10, 20, 30, 250000)),
    ("-1:1:2:3.4", dt.datetime(1899, 12, 31, 1, 2, 3, 400000)),
    ("0:23:59:61.0".replace("61", "59"), dt.datetime(1900, 1, 1, 23, 59, 59)),
    ("10:20", "10:20"),
    ("", ""),
    ("later", "later"),
    ("a\udc80b", "a\udc80b"),
    ("1:2:3:4:5", "1:2:3:4:5"),
])
def test_rest_time_forms(text, value):
    got = time_of(text)
    assert got == value and type(got) is type(value)
    if isinstance(value, (dt.datetime, dt.time)):
        assert (got.tzinfo is None) == (value.tzinfo is None) and got.utcoffset() == value.utcoffset()


ISODATE_TEXTS = ["2024-03-01T10:20:30.250Z", "2024-03-01T10:20:30,5-02:30", "2024-W09-5T10", "10:20:30Z",
                 "10:20.5+05:30", "10:20:30.1234567", "2024-03-01T10:20:61", "23:59:60", "10:20:61",
                 "2024-03-01T10:00+25", "2024-03-01T24:00", "1a:20:30", "P\udc80", "2024-03-01T"]


@pytest.mark.parametrize("text", ISODATE_TEXTS)
def test_rest_time_is_what_isodate_reads(text):
    parse = isodate.parse_duration if text.startswith("P") else (
        isodate.parse_datetime if "T" in text else isodate.parse_time)
    try:
        want = parse(text)
    except Exception as e:
        with pytest.raises(type(e)) as got:
            time_of(text)
        assert str(got.value) == str(e)
        return
    got = time_of(text)
    assert type(got) is type(want) and type(got.tzinfo) is type(want.tzinfo) and repr(got) == repr(want)


@pytest.mark.parametrize("text", ["10:20:61", "2024-03-01T10:20:61", "23:59:60", "0:10:20:60.5"])
def test_rest_seconds_beyond_59_are_refused(text):
    with pytest.raises(ValueError, match="second must be in 0..59"):
        time_of(text)


@pytest.mark.parametrize("text,delta", [
    ("PT5S", dt.timedelta(seconds=5)),
    ("P1DT2H", dt.timedelta(days=1, hours=2)),
    ("P2W", dt.timedelta(weeks=2)),
    ("PT1.5M", dt.timedelta(seconds=90)),
    ("PT0,5H", dt.timedelta(minutes=30)),
    ("PT", dt.timedelta(0)),
    ("P1DT2H3M4.25S", dt.timedelta(days=1, hours=2, minutes=3, seconds=4.25)),
])
def test_rest_duration_is_added_to_now(text, delta):
    before = dt.datetime.now()
    got = time_of(text)
    after = dt.datetime.now()
    assert type(got) is dt.datetime and got.tzinfo is None
    assert before + delta <= got <= after + delta


def test_rest_duration_in_months_moves_the_calendar():
    got = time_of("P1Y2M")
    now = dt.datetime.now()
    months = now.year * 12 + now.month - 1 + 14
    assert (got.year, got.month) in {(months // 12, months % 12 + 1), ((months + 1) // 12, (months + 1) % 12 + 1)}


@pytest.mark.parametrize("text,error", [
    ("3:10:20:30", ValueError),
    ("x:10:20:30.5", ValueError),
    ("3:24:00:00.0", ValueError),
    ("3:10:20:30.1234567", ValueError),
    ("3:10:20:60.0", ValueError),
    ("99999999:1:2:3.4", OverflowError),
    ("P", isodate.ISO8601Error),
    ("PX", isodate.ISO8601Error),
    ("P1S", isodate.ISO8601Error),
    ("P1D2Y", isodate.ISO8601Error),
    ("P1.5Y", ValueError),
    ("P\udc80", isodate.ISO8601Error),
    ("PT" + "9" * 400 + "S", OverflowError),
    ("P99999Y", ValueError),
    ("2024-03-01T", isodate.ISO8601Error),
    ("2024-03-01T10:20T", isodate.ISO8601Error),
    ("T10:20", isodate.ISO8601Error),
    ("2024-13-01T10:00", ValueError),
    ("2024-02-30T10:00", ValueError),
    ("2024-03-01T25:00", ValueError),
    ("1a:20:30", isodate.ISO8601Error),
    ("10:2030:", isodate.ISO8601Error),
    ("10:20:30 ", isodate.ISO8601Error),
])
def test_rest_bad_times_fail_before_counting(text, error):
    counters = {}
    with pytest.raises(error):
        C._parseRestEvent(rest(time=text), 1, None, counters)
    assert counters == {}


def test_rest_times_round_trip_fuzzed():
    rnd = random.Random(7)
    for _ in range(2000):
        value = dt.datetime(rnd.randrange(1, 10000), rnd.randrange(1, 13), rnd.randrange(1, 29), rnd.randrange(24),
                            rnd.randrange(60), rnd.randrange(60), rnd.choice([0, rnd.randrange(1000000)]))
        tz = rnd.choice([None, dt.timezone.utc, dt.timezone(dt.timedelta(minutes=rnd.randrange(-1439, 1440)))])
        value = value.replace(tzinfo=tz)
        basic = "%04d%s" % (value.year, value.strftime("%m%dT%H%M%S.%f%z"))
        for text in (value.isoformat(), basic):
            assert time_of(text) == value, text
        if tz is None:
            assert time_of(value.time().isoformat()) == value.time()
        elif tz == dt.timezone.utc:
            assert time_of(value.time().isoformat() + "Z") == value.timetz()


def test_rest_time_fuzzed_texts_fail_only_with_value_errors():
    rnd = random.Random(11)
    alphabet = "0123456789::::--++TTPPZWYMDHS.,x \udc80"
    for _ in range(5000):
        text = "".join(rnd.choice(alphabet) for _ in range(rnd.randrange(12)))
        try:
            got = time_of(text)
        except (ValueError, OverflowError):
            continue
        assert isinstance(got, (dt.datetime, dt.time, str))
