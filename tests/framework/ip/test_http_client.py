import json

import pytest
import urllib3

from tarnvik.base import _KavrelBase as K

import ip_peers

H = K.Halvix
Req = K.HttpBaseDriver.ReqMode


@pytest.fixture
def drv(http_family, http_peer, api):
    d = http_family()
    d.initHttp()
    api._logger.calls.clear()
    return d


def test_constructor_members():
    d = K.HttpBaseDriver(None, None, 0)
    assert (d._http, d._connected, d._hasConnErr, d._firstPing) == (None, [], {}, True)
    assert (d._httpTimeout, d._maxNumParallelDiscoveries, d._active, d._addresses) == (5.0, 32, False, [])
    assert d._threadLock is not None and d._version is None
    assert [int(m) for m in Req] == [0, 1, 2] and Req.__doc__ == "Request mode"


@pytest.mark.parametrize("data, req, auth, method, has_auth, body", [
    ('{"a": 1}', Req.REQ_DELETE, "tok", "POST", True, b'{"a": 1}'),
    (None, Req.REQ_POST, None, "POST", False, b""),
    ("", Req.REQ_DELETE, "tok", "DELETE", True, b""),
    (None, None, "tok", "GET", False, b""),
    (None, Req.REQ_GET, None, "GET", False, b""),
])
def test_request_kind_and_headers(drv, http_peer, data, req, auth, method, has_auth, body):
    http_peer.routes["/x"] = (200, "{}")
    assert drv._sendRcv(http_peer.address, "/x", data, auth=auth, req=req) == "{}"
    m, path, headers, got = http_peer.requests[-1]
    assert (m, path, got) == (method, "/x", body)
    assert headers["Content-Type"] == "application/json"
    assert ("Authorization" in headers) == has_auth
    if has_auth:
        assert headers["Authorization"] == "tok"
    assert http_peer.address in drv._lastEventCheckTime


@pytest.mark.parametrize("status, body, result", [
    (200, "x", "x"), (204, "", ""), (500, '{"code": 7}', '{"code": 7}'), (404, '{"x":1,"code":2}', '{"x":1,"code":2}'),
])
def test_accepted_replies(drv, http_peer, status, body, result):
    http_peer.routes["/r"] = (status, body)
    assert drv._sendRcv(http_peer.address, "/r", None) == result


@pytest.mark.parametrize("status, body", [(205, ""), (500, ' {"code": 7}'), (404, "plain"), (302, "")])
def test_rejected_replies(drv, http_peer, status, body):
    http_peer.routes["/r"] = (status, body)
    with pytest.raises(H.DriverException) as e:
        drv._sendRcv(http_peer.address, "/r", None, timeout=2.0)
    assert str(e.value.message) == "Failed to read request for %s: %d" % (http_peer.address, status)


def test_undecodable_reply(drv, http_peer):
    http_peer.routes["/r"] = (200, b"\xff\xfe")
    with pytest.raises(UnicodeDecodeError):
        drv._sendRcv(http_peer.address, "/r", None)


def test_connection_state_lines(drv, api):
    addr = "127.0.0.1:%d" % ip_peers.closed_port()
    with pytest.raises(urllib3.exceptions.HTTPError):
        drv._sendRcv(addr, "/x", None, timeout=1.0)
    assert addr not in drv._hasConnErr and not api._logger.lines("debug")
    drv.addConnected(addr)
    for _ in range(2):
        with pytest.raises(urllib3.exceptions.ConnectTimeoutError):
            drv._sendRcv(addr, "/x", None, timeout=1.0)
    assert drv._hasConnErr[addr] is True
    assert api._logger.lines("debug") == ["FAM-HTTP %s: connection error" % addr]


def test_connection_back_again(drv, http_peer, api):
    addr = http_peer.address
    drv.addConnected(addr)
    drv._hasConnErr[addr] = True
    http_peer.routes["/x"] = (404, "plain")
    with pytest.raises(H.DriverException):
        drv._sendRcv(addr, "/x", None)
    assert drv._hasConnErr[addr] is False
    assert api._logger.lines("debug") == ["FAM-HTTP %s: connection back again" % addr]


@pytest.mark.parametrize("level, kinds", [
    (11, ["debugSendRecv", "debug", "debugSendRecv"]), (10, ["debug"]), (8, []),
])
def test_exchange_lines_follow_the_log_level(drv, http_peer, api, level, kinds):
    addr = http_peer.address
    drv.addConnected(addr)
    drv._hasConnErr[addr] = True
    api._logger.logLevel = api._logger._logLevel = level
    http_peer.routes["/x"] = (200, "{}")
    assert drv._sendRcv(addr, "/x", '{"a": 1}') == "{}"
    assert [c[0] for c in api._logger.calls] == kinds


def test_refused_with_and_without_timeout(drv):
    addr = "127.0.0.1:%d" % ip_peers.closed_port()
    with pytest.raises(urllib3.exceptions.ConnectTimeoutError):
        drv._sendRcv(addr, "/x", None, timeout=2.5)
    with pytest.raises(urllib3.exceptions.MaxRetryError):
        drv._sendRcv(addr, "/x", None)


def test_read_timeout(drv, http_peer):
    http_peer.stall.add("/slow")
    http_peer.routes["/slow"] = (200, "late")
    with pytest.raises(urllib3.exceptions.ReadTimeoutError):
        drv._sendRcv(http_peer.address, "/slow", None, timeout=0.3)
    http_peer.release.set()


def test_a_request_takes_the_time_out_as_it_stands(drv, http_peer):
    # The pool was made with 5 s; a request without a time-out of its own takes the driver's of the moment.
    http_peer.stall.add("/slow")
    http_peer.routes["/slow"] = (200, "late")
    drv._httpTimeout = 0.3
    with pytest.raises(urllib3.exceptions.MaxRetryError, match=r"read timeout=0\.3\)"):
        drv._sendRcv(http_peer.address, "/slow", None)
    http_peer.release.set()
    assert drv._http.connection_pool_kw["timeout"] == 5.0


def test_no_pool_yet(http_family, http_peer):
    d = http_family()
    with pytest.raises(H.DriverException):
        d._sendRcv(http_peer.address, "/x", None)


def test_pool_is_kept_and_emptied(drv, http_peer):
    pool = drv._http
    drv.initHttp(10)
    assert drv._http is pool and pool.connection_pool_kw["maxsize"] == 3
    http_peer.routes["/x"] = (200, "1")
    drv._sendRcv(http_peer.address, "/x", None)
    assert len(pool.pools) == 1
    drv.close()
    assert drv._http is pool and len(pool.pools) == 0 and not drv.isValid()
    # Closed for good: a later request opens nothing.
    with pytest.raises(H.DriverException, match="^FAM-HTTP base driver is closed$"):
        drv._sendRcv(http_peer.address, "/x", None)
    assert len(pool.pools) == 0


def test_close_without_pool():
    d = K.HttpBaseDriver()
    d._active = True
    d.close()
    assert d._http is None and not d._active


def test_connected_list(drv):
    drv.addConnected("a")
    drv.addConnected("b")
    assert drv._connected == ["a", "b"] and drv.isConnected("a") and not drv.isConnected("c")
    for op, addr in ((drv.addConnected, "a"), (drv.removeConnected, "c")):
        with pytest.raises(H.DriverException) as e:
            op(addr)
        assert str(e.value.message) == "Internal error. Please contact support"
    drv.removeConnected("a")
    assert drv._connected == ["b"]


def test_get_post_delete_go_through_req_http(http_family):
    calls = []

    class Fam(type(http_family())):
        def _reqHttp(self, meth, addr, body, headers, timeout=0):
            calls.append((meth, addr, body, headers, timeout))
            return "r"

    d = Fam()
    assert d.getHttp("h/p", {"a": 1}) == "r"
    assert d.postHttp("h/p", "b", {}, 3) == "r"
    assert d.deleteHttp(addr="h/p", body=None, headers={}) == "r"
    assert calls == [("GET", "h/p", None, {"a": 1}, 0), ("POST", "h/p", "b", {}, 3), ("DELETE", "h/p", None, {}, 0)]


from fixture_kit import NOT_TEXT


@pytest.mark.parametrize("address, kind", NOT_TEXT)
@pytest.mark.parametrize("op, args", [
    ("getHttp", ({},)), ("postHttp", ("{}", {})), ("deleteHttp", ("{}", {})), ("postHttp", ("{}", {}, 1.0)),
])
def test_an_address_that_is_not_text_sends_nothing(drv, no_network, address, kind, op, args):
    with pytest.raises(TypeError) as e:
        getattr(drv, op)(address, *args)
    assert str(e.value) == 'can only concatenate str (not "%s") to str' % kind
    assert no_network == []


class Reply:
    def __init__(self, status, data=b"body"):
        self.status, self.data = status, data


@pytest.mark.parametrize("status, outcome", [
    (200.0, "body"), (204, "body"), (2 ** 64, "Failed to read request for m: %d" % 2 ** 64),
    (-2 ** 64, "Failed to read request for m: %d" % -2 ** 64), ("200", TypeError), (None, TypeError),
])
def test_a_reply_status_of_any_kind(http_family, status, outcome):
    class Fam(type(http_family())):
        def _reqHttp(self, meth, addr, body, headers, timeout=0):
            return Reply(status)

    d = Fam()
    d._masterThreadLocks, d._lastEventCheckTime = {}, {}
    if outcome is TypeError:
        with pytest.raises(TypeError) as e:
            d._sendRcv("m", "/x", None)
        assert "Unable to cast" not in str(e.value)
    elif outcome == "body":
        assert d._sendRcv("m", "/x", None) == "body"
    else:
        with pytest.raises(H.DriverException) as e:
            d._sendRcv("m", "/x", None)
        assert e.value.message == outcome


def test_secrets_are_masked_in_the_log(drv, http_peer, api):
    http_peer.routes["/login"] = (200, '{"token": "abc123", "accessToken": "zz", "code": 0}')
    data = json.dumps({"user": "u", "password": "hunter2", "Password": "x"})
    drv._sendRcv(http_peer.address, "/login", data, auth="Bearer s3cret")
    text = "\n".join(api._logger.lines())
    for secret in ("hunter2", "abc123", "zz", "s3cret"):
        assert secret not in text
    assert '"user": "u"' in text and '"password": "***"' in text
    assert http_peer.requests[-1][3] == data.encode()


def test_hostile_arguments(drv, http_peer):
    with pytest.raises(UnicodeEncodeError):
        drv._sendRcv(http_peer.address, "/x", '{"a": "\ud800"}')
    with pytest.raises(TypeError):
        drv._sendRcv(http_peer.address, 5, None)
    # The master's lock was released on both failures.
    http_peer.routes["/x"] = (200, "ok")
    assert drv._sendRcv(http_peer.address, "/x", None) == "ok"


def test_one_lock_per_master(drv, http_peer):
    import runners
    http_peer.routes["/x"] = (200, "ok")
    runners.run_threads(lambda: drv._sendRcv(http_peer.address, "/x", None), count=6)
    assert list(drv._masterThreadLocks) == [http_peer.address]


# ---- one deadline per attempt, one bound per reply ----

BODY = b"x" * 30
HEAD = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(BODY)


@pytest.fixture
def raw_peer():
    made = []

    def make(pieces, gap=0.0):
        p = ip_peers.RawHttpPeer(pieces, gap)
        made.append(p)
        return p

    yield make
    for p in made:
        p.close()


@pytest.mark.parametrize("pieces", [
    ip_peers.trickled(HEAD, BODY),
    [bytes([c]) for c in HEAD + BODY],
], ids=["body", "head"])
def test_a_trickling_peer_fails_like_a_silent_one(drv, raw_peer, pieces):
    # 30 bytes 0.1 s apart take 3 s; the attempt may take 0.5 s.
    peer = raw_peer(pieces, gap=0.1)
    with pytest.raises(urllib3.exceptions.ReadTimeoutError):
        drv._sendRcv(peer.address, "/x", None, timeout=0.5)
    assert peer.requests == 1


def test_a_trickling_peer_uses_up_the_default_retries(http_family, raw_peer):
    d = http_family(timeout=0.5)
    d.initHttp()
    peer = raw_peer(ip_peers.trickled(HEAD, BODY), gap=0.1)
    with pytest.raises(urllib3.exceptions.MaxRetryError) as e:
        d._sendRcv(peer.address, "/x", None)
    assert isinstance(e.value.reason, urllib3.exceptions.ReadTimeoutError) and peer.requests == 4


def test_a_prompt_reply_on_a_kept_connection_after_a_slow_one(drv, raw_peer):
    peer = raw_peer(ip_peers.trickled(HEAD, BODY), gap=0.01)
    for _ in range(3):
        assert drv._sendRcv(peer.address, "/x", None, timeout=2.0) == BODY.decode()


LIMIT = 16 * 1024 * 1024


def chunked(size):
    block = b"y" * 65536
    out, left = [], size
    while left:
        n = min(left, len(block))
        out.append(b"%x\r\n" % n + block[:n] + b"\r\n")
        left -= n
    return [b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"] + out + [b"0\r\n\r\n"]


@pytest.mark.parametrize("pieces", [
    [b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (LIMIT + 1)],
    [b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % 2 ** 70],
    chunked(LIMIT + 1),
    [b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"] + [b"z" * 65536] * (LIMIT // 65536) + [b"z"],
], ids=["length", "huge-length", "chunked", "until-close"])
def test_a_reply_beyond_16_mib_fails_naming_peer_and_limit(drv, raw_peer, pieces):
    peer = raw_peer(pieces)
    with pytest.raises(H.DriverException) as e:
        drv._sendRcv(peer.address, "/x", None, timeout=20.0)
    assert peer.address in e.value.message and str(LIMIT) in e.value.message


@pytest.mark.parametrize("pieces", [
    [b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % LIMIT, b"w" * LIMIT],
    chunked(LIMIT),
], ids=["length", "chunked"])
def test_a_reply_of_16_mib_is_read(drv, raw_peer, pieces):
    peer = raw_peer(pieces)
    assert len(drv._sendRcv(peer.address, "/x", None, timeout=20.0)) == LIMIT


@pytest.mark.parametrize("behind", [HEAD + BODY, b"HTTP/1.1 200", b"\r\n"], ids=["repeat", "head", "crlf"])
@pytest.mark.parametrize("timeout", [2.0, 0])
def test_anything_behind_a_reply_closes_the_connection(drv, raw_peer, behind, timeout):
    # Written with the reply in one piece, so it waits in the reader's buffer rather than on the socket.
    peer = raw_peer([HEAD + BODY + behind])
    for n in range(1, 4):
        assert drv._sendRcv(peer.address, "/x", None, timeout=timeout) == BODY.decode()
        assert peer.connections == n


@pytest.mark.parametrize("timeout", [2.0, 0])
def test_a_kept_connection_in_step_is_reused(drv, raw_peer, timeout):
    peer = raw_peer([HEAD + BODY])
    for _ in range(3):
        assert drv._sendRcv(peer.address, "/x", None, timeout=timeout) == BODY.decode()
    assert (peer.requests, peer.connections) == (3, 1)


def test_masters_each_answer_on_their_own_connection(drv):
    # One more master than the manager keeps pools for: going round, each finds its pool put out.
    peers = [ip_peers.HttpPeer({"/v": (200, "from %d" % n)}) for n in range(11)]
    want = ["from %d" % n for n in range(11)]
    try:
        for _ in range(2):
            assert [drv._sendRcv(p.address, "/v", None) for p in peers] == want
        # A pool the manager closed (a new time-out clears them) is not used again.
        drv._http.clear()
        assert [drv._sendRcv(p.address, "/v", None, timeout=2.0) for p in peers] == want
    finally:
        for peer in peers:
            peer.close()


@pytest.mark.parametrize("path", ["/a/../v", "/./v", "/v#part", "/v w", "/v\u00e9"])
def test_a_path_the_manager_rewrites_reaches_the_peer_as_it_rewrites_it(drv, http_peer, path):
    plain = urllib3.PoolManager()
    http_peer.routes.update({"/v": (200, "v"), "/v%20w": (200, "sp"), "/v%C3%A9": (200, "e")})
    want = plain.request("GET", "http://" + http_peer.address + path).data.decode()
    assert drv._sendRcv(http_peer.address, path, None) == want
    assert http_peer.requests[-1][1] == http_peer.requests[-2][1]


@pytest.mark.parametrize("timeout, outcome", [(0, "there"), (2.0, None)])
def test_a_redirect_is_followed_only_with_retries(drv, http_peer, timeout, outcome):
    other = ip_peers.HttpPeer({"/there": (200, "there")})
    try:
        http_peer.routes["/x"] = (302, "", {"Location": "http://%s/there" % other.address})
        if outcome is None:
            with pytest.raises(H.DriverException, match="302"):
                drv._sendRcv(http_peer.address, "/x", None, timeout=timeout)
        else:
            assert drv._sendRcv(http_peer.address, "/x", None, timeout=timeout) == outcome
            assert [r[1] for r in other.requests] == ["/there"]
    finally:
        other.close()


@pytest.mark.parametrize("head", [
    b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (len(BODY) + 5),
    b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (len(BODY) + 1),
], ids=["five-short", "one-short"])
def test_a_body_shorter_than_its_length_is_a_broken_connection(drv, http_family, raw_peer, head):
    peer = raw_peer([head, BODY])
    with pytest.raises(urllib3.exceptions.ProtocolError, match="IncompleteRead"):
        drv._sendRcv(peer.address, "/x", None, timeout=2.0)
    d = http_family(timeout=2.0)
    d.initHttp()
    with pytest.raises(urllib3.exceptions.MaxRetryError) as e:
        d._sendRcv(peer.address, "/x", None)
    assert isinstance(e.value.reason, urllib3.exceptions.ProtocolError)


def test_connection_errors_read_as_urllib3_words_them(drv, http_peer):
    addr = "127.0.0.1:%d" % ip_peers.closed_port()
    port = addr.split(":")[1]
    with pytest.raises(urllib3.exceptions.MaxRetryError) as e:
        drv._sendRcv(addr, "/x", None)
    text = str(e.value)
    assert text.startswith("HTTPConnectionPool(host='127.0.0.1', port=%s): " % port), text
    assert "HTTPConnection(host='127.0.0.1', port=%s): Failed to establish" % port in text
    http_peer.stall.add("/slow")
    http_peer.routes["/slow"] = (200, "late")
    with pytest.raises(urllib3.exceptions.ReadTimeoutError) as e:
        drv._sendRcv(http_peer.address, "/slow", None, timeout=0.3)
    http_peer.release.set()
    assert str(e.value).startswith("HTTPConnectionPool(host='127.0.0.1', port=%d): " % http_peer.port), str(e.value)


# ---- the head of a reply reads as a plain urllib3 client reads it ----

def _state(msg):
    """The whole state of a parsed header block, its defects by kind and text."""
    out = dict(vars(msg))
    out["defects"] = [(type(d), str(d)) for d in msg.defects]
    if isinstance(out["_payload"], list):
        out["_payload"] = [_state(m) for m in out["_payload"]]
    return out


def _head(r):
    raw = r._original_response
    return r.status, raw.reason, raw.version, raw.chunked, raw.will_close, _state(raw.msg), list(r.headers.items()), r.data


def _reads(request):
    """The head and body of a reply, or the type and text of the failure under urllib3's ProtocolError."""
    try:
        return _head(request())
    except urllib3.exceptions.ProtocolError as e:
        return type(e.args[1]), str(e.args[1])


def _both_read(drv, address):
    pool = urllib3.PoolManager()
    try:
        client = _reads(lambda: pool.request("GET", "http://%s/x" % address, timeout=2.0, retries=False))
    finally:
        pool.clear()
    return _reads(lambda: drv.getHttp(address + "/x", {}, 2.0)), client


OK2 = b"HTTP/1.1 200 OK\r\n"
HEAD_BLOCKS = {
    "plain": b"Content-Type: application/json\r\nContent-Length: 2\r\n\r\nok",
    "duplicates": b"Set-Cookie: a=1\r\nX: 1\r\nset-cookie: b=2\r\nContent-Length: 2\r\n\r\nok",
    "bare-lf": b"Content-Length: 2\nX-Y: z\n\nok",
    "blanks-and-colons": b"Content-Length:2\r\nX:\t \tv:w  \r\nEmpty:\r\nSpaces:   \r\n\r\nok",
    "latin-1": b"Content-Length: 2\r\nX-Name: caf\xe9 \xff\r\n\r\nok",
    "continuation": b"Content-Length: 2\r\nX-Long: a\r\n\tb\r\n c\r\n\r\nok",
    "first-line-continues": b" X: 1\r\nContent-Length: 2\r\n\r\nok",
    "lone-cr": b"Content-Length: 2\r\nX: a\rY: b\r\n\r\nok",
    "space-before-colon": b"Content-Length: 2\r\nX-Bad : 1\r\nX-After: 2\r\n\r\nok",
    "no-colon": b"Content-Length: 2\r\ngarbage\r\nX: 1\r\n\r\nok",
    "no-name": b"Content-Length: 2\r\n:v\r\nX: 1\r\n\r\nok",
    "envelope": b"From someone\r\nContent-Length: 2\r\n\r\nok",
    "control-in-name": b"Content-Length: 2\r\nX\x01Y: 1\r\n\r\nok",
    "multipart": b"Content-Type: multipart/mixed; boundary=b\r\nContent-Length: 2\r\n\r\nok",
    "message": b"Content-Type: Message/RFC822\r\nContent-Length: 2\r\n\r\nok",
    "no-headers": b"Content-Length: 0\r\n\r\n",
    "chunked": b"Transfer-Encoding: CHUNKED\r\n\r\n2\r\nok\r\n0\r\n\r\n",
    "negative-length": b"Content-Length: -5\r\nConnection: close\r\n\r\nok",
    "bad-length": b"Content-Length: 2x\r\nConnection: close\r\n\r\nok",
    "spaced-length": b"Content-Length:  +2 \r\n\r\nok",
    "closing": b"Content-Length: 2\r\nConnection: Keep-Alive, CLOSE\r\n\r\nok",
}


STATUS_LINES = {
    "no-reason": b"HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok",
    "reason-spaces": b"HTTP/1.1  201   Made  here \r\nContent-Length: 2\r\n\r\nok",
    "http-1.0": b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok",
    "http-1.0-kept": b"HTTP/1.0 200 OK\r\nKeep-Alive: timeout=5\r\nContent-Length: 2\r\n\r\nok",
    "http-1.0-conn-kept": b"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok",
    "http-1.0-proxy-kept": b"HTTP/1.0 200 OK\r\nProxy-Connection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok",
    "http-1.2": b"HTTP/1.2 200 OK\r\nContent-Length: 2\r\n\r\nok",
    "interim": b"HTTP/1.1 100 Continue\r\nX: 1\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
    "no-content": b"HTTP/1.1 204 No Content\r\nContent-Length: 2\r\n\r\n",
    # Read to the end of the stream (the peer closes after a reply that holds these words).
    "no-length": b"HTTP/1.1 200 OK\r\n\r\nConnection: close",
}


# Whole replies: each header block behind a plain status line, and each status line.
PLAIN_READS = {**{"head-" + k: OK2 + v for k, v in HEAD_BLOCKS.items()},
               **{"status-" + k: v for k, v in STATUS_LINES.items()}}


@pytest.mark.parametrize("reply", list(PLAIN_READS.values()), ids=list(PLAIN_READS))
def test_a_reply_head_reads_as_a_plain_client_reads_it(drv, raw_peer, reply):
    peer = raw_peer([reply])
    driver, client = _both_read(drv, peer.address)
    assert driver == client


BAD_HEADS = {
    "not-http": b"FOO 200 OK\r\n\r\n",
    "one-word": b"HTTP/1.1\r\n\r\n",
    "blank": b"\r\n\r\n",
    "not-a-number": b"HTTP/1.1 2x0 OK\r\n\r\n",
    "too-small": b"HTTP/1.1 99 OK\r\n\r\n",
    "too-large": b"HTTP/1.1 1000 OK\r\n\r\n",
    "huge": b"HTTP/1.1 %d OK\r\n\r\n" % 2 ** 70,
    "version": b"HTTP/2 200 OK\r\n\r\n",
    "long-status": b"HTTP/1.1 200 " + b"r" * 70000 + b"\r\n\r\n",
    "long-header": b"HTTP/1.1 200 OK\r\nX: " + b"v" * 70000 + b"\r\n\r\n",
    "many-headers": b"HTTP/1.1 200 OK\r\n" + b"X: 1\r\n" * 101 + b"\r\n",
}


@pytest.mark.parametrize("reply", list(BAD_HEADS.values()), ids=list(BAD_HEADS))
def test_a_bad_head_fails_as_in_a_plain_client(drv, raw_peer, reply):
    peer = raw_peer([reply])
    driver, client = _both_read(drv, peer.address)
    assert driver == client and isinstance(driver[0], type)


class _Limit(int):
    """A limit of a kind the driver does not read itself: the library's own code reads the head."""


@pytest.mark.parametrize("kind", [int, _Limit], ids=["int", "int-subclass"])
@pytest.mark.parametrize("reply", [
    OK2 + b"X: " + b"v" * 40 + b"\r\nContent-Length: 2\r\n\r\nok",
    OK2 + b"X: 1\r\n" * 4 + b"Content-Length: 2\r\n\r\nok",
    OK2 + b"X: 1\r\n" * 3 + b"Content-Length: 2\r\n\r\nok",
], ids=["long-line", "many-headers", "within"])
def test_the_librarys_limits_hold_whatever_their_kind(drv, raw_peer, monkeypatch, kind, reply):
    import http.client
    monkeypatch.setattr(http.client, "_MAXLINE", kind(30))
    monkeypatch.setattr(http.client, "_MAXHEADERS", kind(4))
    peer = raw_peer([reply])
    driver, client = _both_read(drv, peer.address)
    assert driver == client


def test_a_reply_to_head_has_no_body_as_in_a_plain_client(drv, raw_peer):
    # The length names the body a GET would get: a reader that waits for it runs into the time-out.
    peer = raw_peer([OK2 + b"Content-Length: 5\r\n\r\n"])
    pool = drv._http.connection_from_url("http://" + peer.address)
    r = pool.request("HEAD", "/x", retries=False, timeout=10.0)
    assert type(r._original_response).__name__ == "_BoundedReply"
    assert (r.status, r.data, r.headers["Content-Length"]) == (200, b"", "5")


def test_a_hundred_headers_are_read(drv, raw_peer):
    reply = OK2 + b"X: 1\r\n" * 98 + b"Content-Length: 2\r\n\r\nok"
    peer = raw_peer([reply])
    driver, client = _both_read(drv, peer.address)
    assert driver == client
    assert driver[6].count(("X", "1")) == 98
