"""Fixtures of the REST master tests: a fake REST master on 127.0.0.1 and master drivers talking to it.

`master` is a `RestIpMasterDriver` after its check connection, with its ports counted and no timer running;
`open_master` gives a fully connected one. `make_master` builds a bare `RestMasterDriver` (a subclass with
the IP master's few answers) whose send function is `HttpSend`, a plain HTTP exchange with the transport's
signature, for the tests of the driver core itself. `Iodd` is the host's device-description object as the
block parameterisation uses it.
"""
import http.client

import pytest

import tarnvik.base.Halvix as H
from fake_master import FakeBaseDriver
from rest_kit import QUIET, fake, make_base, open_masters, rest_fake  # noqa: F401 (fixtures)


class HttpSend:
    """The transport's send function over one HTTP request per call."""

    def __init__(self):
        self.calls = []

    def __call__(self, address, adr, data, stat=None, auth=None, noLock=False, timeout=0, wait=0, req=None):
        self.calls.append((address, adr, data, auth, timeout, req))
        host, port = address.rsplit(":", 1)
        conn = http.client.HTTPConnection(host, int(port), timeout=timeout or 5)
        method = "POST" if data or req == 1 else ("DELETE" if req == 2 else "GET")
        headers = {"Content-Type": "application/json"}
        if auth and method != "GET":
            headers["Authorization"] = auth
        try:
            conn.request(method, adr, body=data if method != "GET" else None, headers=headers)
            r = conn.getresponse()
            body = r.read().decode("utf-8")
        finally:
            conn.close()
        if 200 <= r.status <= 204 or (body.startswith("{") and '"code":' in body):
            return body
        raise H.DriverException("Failed to read request for %s: %s" % (address, r.status))


@pytest.fixture
def Master(K):
    class Master(K.RestMasterDriver):
        @staticmethod
        def driverName():
            return "REST-TEST"

        def getMasterInfo(self):
            self._masterInfo = {"Product Name": "Master 8"}
            return self._masterInfo

        def connected(self):
            return True

        def hasConnectionError(self):
            return False

        def clearStatus(self, port=None):
            pass

    return Master


@pytest.fixture
def make_master(Master):
    def make(fake, count=True):
        m = Master(FakeBaseDriver(), fake.address, {}, False, 0)
        m._commAddr = fake.address
        m._sendRcv = HttpSend()
        m._masterInfo = {"Product Name": "Master 8"}
        if count:
            m._getNumPorts()
            del fake.requests[:]
        return m

    return make


@pytest.fixture
def master(make_base, fake):
    """A `RestIpMasterDriver` after its check connection, ports counted; no timer runs."""
    m = make_base().getMaster(fake.address, {"REST-IP": dict(QUIET)})
    m._getNumPorts()
    del fake.requests[:]
    return m


class Iodd:
    """The host's device object: its port and variables by name."""

    def __init__(self, port, variables=None):
        self.port = (None, port)
        self.variables = variables or {}
        self.calls = []

    def _getVarEx(self, name, subindex):
        self.calls.append(("_getVarEx", name, subindex))
        return {"index": self.variables[name]}, subindex, None

    def _readEx(self, index, subindex, data=None):
        self.calls.append(("_readEx", index, subindex, data))
        return ("decoded", index, subindex, bytes(data))

    def _getWriteData(self, index, subindex, value, doLog=True):
        self.calls.append(("_getWriteData", index, subindex, value, doLog))
        return (value.encode("ascii"), None)


@pytest.fixture
def iodd():
    return Iodd


@pytest.fixture
def open_master(make_base):
    """A connected `RestIpMasterDriver` on a fake, without event timer; disconnected after the test."""
    base = []

    def base_of():
        if not base:
            base.append(make_base())
        return base[0]

    yield from open_masters(base_of)
