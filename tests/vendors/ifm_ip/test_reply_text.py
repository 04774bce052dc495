"""A reply's JSON text in the forms `json.loads` reads, and in those it refuses, through a read."""
import json

import pytest

READ = (1, 16, 0)


def _answer(body):
    return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)


def _nameless(reply):
    """The reply without its client id, so that it answers the next request too."""
    return json.dumps({k: v for k, v in json.loads(reply).items() if k != "cid"}).encode()


@pytest.mark.parametrize("shape", [
    lambda t: b" \r\n\t" + t + b"\n ",
    lambda t: t.decode().encode("utf-8-sig"),
    lambda t: t.decode().encode("utf-16"),
    lambda t: t.decode().encode("utf-16-le"),
    lambda t: json.dumps(json.loads(t), ensure_ascii=False, indent=2).encode(),
], ids=["blanks", "utf-8 mark", "utf-16", "utf-16 without mark", "indented"])
def test_a_reply_read_as_loads_reads_it(fake, open_master, shape):
    m = open_master(fake, connect=True)
    stat = m._getStat(1)
    expected = m.read(*READ, stat, None)
    fake.raw = _answer(shape(_nameless(fake.last_reply)))
    assert m.read(*READ, stat, None) == expected


@pytest.mark.parametrize("shape, error", [
    (lambda t: t + b"{}", "Extra data"),
    (lambda t: t[:-1], "Expecting"),
    (lambda t: b"", "Expecting value"),
    (lambda t: t.decode().encode("utf-8-sig").decode("latin-1").encode("utf-8"), ""),
], ids=["extra data", "cut", "empty", "mark as text"])
def test_a_reply_loads_refuses_fails_as_loads_fails(fake, open_master, shape, error):
    m = open_master(fake, connect=True)
    stat = m._getStat(1)
    m.read(*READ, stat, None)
    body = shape(_nameless(fake.last_reply))
    try:
        json.loads(body)
    except ValueError as e:
        expected = e
    fake.raw = _answer(body)
    with pytest.raises(type(expected)) as got:
        m.read(*READ, stat, None)
    assert str(got.value) == str(expected) and error in str(got.value)
