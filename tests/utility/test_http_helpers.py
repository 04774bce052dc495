import http.server
import socket
import threading

import pytest
import urllib3

import tarnvik.base.Halvix as H


class Handler(http.server.BaseHTTPRequestHandler):
    """Answers by path: /status/<code>, /redirect/<n> (n hops to /status/200), /slow (no answer)."""

    requests = []

    def log_message(self, *args):
        pass

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.requests.append((self.command, self.path, body, self.headers.get("X-Test")))
        parts = self.path.strip("/").split("/")
        if parts[0] == "redirect":
            hops = int(parts[1])
            self.send_response(302)
            self.send_header("Location", f"/redirect/{hops - 1}" if hops > 1 else "/status/200")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if parts[0] == "slow":
            self.server.release.wait()
            return
        code = int(parts[1])
        payload = b"" if code == 204 else b"payload"
        self.send_response(code)
        if code != 204:
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_POST = do_PUT = _serve


@pytest.fixture
def server():
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    srv.release = threading.Event()
    Handler.requests = []
    thread = threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.01}, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{srv.server_address[1]}", Handler.requests
    srv.release.set()
    srv.shutdown()
    srv.server_close()


def test_shared_pool_settings():
    pool = H._http
    assert isinstance(pool, urllib3.PoolManager)
    retries = pool.connection_pool_kw["retries"]
    assert (retries.connect, retries.read, retries.status, retries.redirect) == (0, 0, 0, 3)
    assert pool.connection_pool_kw["timeout"] == 10.0


def test_read_url_returns_the_response(server):
    url, requests = server
    r = H.readUrl(url + "/status/200")
    assert r.status == 200 and r.data == b"payload"
    assert requests == [("GET", "/status/200", b"", None)]


@pytest.mark.parametrize("code, reason", [(204, "No Content"), (404, "Not Found"), (201, "Created"),
                                          (500, "Internal Server Error")])
def test_read_url_fails_on_any_status_but_200(server, code, reason):
    url, requests = server
    with pytest.raises(H.RequestException) as info:
        H.readUrl(url + f"/status/{code}")
    assert str(info.value) == f"{code} {reason}"
    assert info.value.code == code
    with pytest.raises(H.RequestException):
        H.postUrl(url + f"/status/{code}", body=b"x")
    r = H.readUrlNoException(url + f"/status/{code}")
    assert r.status == code
    assert H.postUrlNoException(url=url + f"/status/{code}").status == code
    assert len(requests) == 4


def test_post_sends_body_and_keywords_pass_through(server):
    url, requests = server
    r = H.postUrl(url + "/status/200", body=b"data", headers={"X-Test": "1"})
    assert r.status == 200
    H.readUrl(url + "/status/200", "PUT", body=b"put")
    H.readUrl(url=url + "/status/200", method="POST")
    assert requests == [("POST", "/status/200", b"data", "1"), ("PUT", "/status/200", b"put", None),
                        ("POST", "/status/200", b"", None)]


def test_post_helpers_have_no_method_argument(server):
    url, requests = server
    with pytest.raises(TypeError):
        H.postUrl(url + "/status/200", method="GET")
    with pytest.raises(TypeError):
        H.postUrlNoException(url + "/status/200", method="GET")
    with pytest.raises(TypeError):
        H.readUrl()
    assert requests == []


def test_at_most_three_redirects(server):
    url, requests = server
    assert H.readUrl(url + "/redirect/3").status == 200
    requests.clear()
    with pytest.raises(urllib3.exceptions.MaxRetryError):
        H.readUrlNoException(url + "/redirect/4")
    assert len(requests) == 4


def test_refused_connection_is_not_retried():
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    sock.close()
    with pytest.raises(urllib3.exceptions.MaxRetryError) as info:
        H.readUrl(f"http://127.0.0.1:{port}/")
    assert isinstance(info.value.reason, urllib3.exceptions.NewConnectionError)


def test_read_timeout_is_not_retried(server):
    url, requests = server
    with pytest.raises(urllib3.exceptions.MaxRetryError) as info:
        H.readUrl(url + "/slow", timeout=0.2)
    assert isinstance(info.value.reason, urllib3.exceptions.ReadTimeoutError)
    assert len(requests) == 1
