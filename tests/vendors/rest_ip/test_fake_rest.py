"""The fake REST master itself, through the request core and a plain HTTP send function."""
import urllib3

import pytest

import tarnvik.base.Halvix as H
from fake_rest import Faults


def plain_send(pool):
    def send(address, adr, data, stat=None, auth=None, noLock=False, timeout=0, req=None):
        r = pool.request("POST" if data else "GET", "http://" + address + adr, body=data,
                         timeout=timeout or 2.0, retries=False)
        return r.data.decode()
    return send


@pytest.fixture
def send_over_http():
    pool = urllib3.PoolManager()
    yield plain_send(pool)
    pool.clear()


def test_resources_and_records(K, fake, send_over_http):
    R = K.RestCommDriver
    assert R._getTlg(fake.address, send_over_http, "/iolink/v1/gateway/identification", None)["macAddress"]
    assert R._getTlg(fake.address, send_over_http, "/iolink/v1/masters/1/capabilities", None)["numberOfPorts"] == 4
    path = "/iolink/v1/devices/master1port2/parameters/20/subindices/3/value"
    R._setTlgValue(fake.address, send_over_http, path, None, b"\x01\x02")
    assert R._getTlg(fake.address, send_over_http, path + R.FORMAT, None) == {"value": [1, 2]}
    with pytest.raises(H.IOLinkException) as e:
        R._getTlg(fake.address, send_over_http, "/iolink/v1/devices/master1port2/parameters/99/value", None)
    assert e.value.code == 0x8011
    assert fake.requests[2][:2] == ("POST", path) and fake.requests[2][3] == '{"value":[1,2]}'


def test_events_newest_first_and_scripted_replies(K, fake, send_over_http):
    R = K.RestCommDriver
    first = fake.add_event(port=0)
    second = fake.add_event(port=2, code=0x8C10)
    assert R._getTlg(fake.address, send_over_http, "/iolink/v1/gateway/events?bottom=5", None) == [second, first]
    assert R._getTlg(fake.address, send_over_http, "/iolink/v1/gateway/events?bottom=1", None) == [second]
    fake.script(403, {"code": 150, "text": "locked"}, path="/iolink/v1/masters")
    assert R._getTlg(fake.address, send_over_http, "/iolink/v1/gateway/identification", None)
    with pytest.raises(H.PermissionDeniedException):
        R._getTlg(fake.address, send_over_http, "/iolink/v1/masters/1/identification", None)


def test_fault_mode_spoils_some_requests(K, fake, send_over_http):
    fake.faults = Faults(seed=3, rate=0.5, kinds=("badjson", "status", "reset", "truncate"))
    outcomes = set()
    for _ in range(30):
        try:
            K.RestCommDriver._getTlg(fake.address, send_over_http, "/iolink/v1/masters/1/identification", None)
            outcomes.add("ok")
        except Exception as e:  # noqa: BLE001 - the kinds of failure are what is looked at
            outcomes.add(type(e).__name__)
    assert "ok" in outcomes and len(outcomes) > 2
    assert sum(fake.faults.count.values()) > 0
