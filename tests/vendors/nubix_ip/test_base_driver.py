"""The Nubix IP base driver: construction, the one-driver rule, options and identity."""
import pytest

import fake_nubix_ip


def test_defaults(make_base, K):
    fake_nubix_ip.asked_ports.clear()
    drv = K.NubixIpBaseDriver(options={"interfaces": ["127.0.0.1"]})
    try:
        assert fake_nubix_ip.asked_ports == [5010]
        assert drv._udpport == 5010 and drv._udpTimeout == 2.1
        assert (drv._discoverRetries, drv._sendRetries, drv._recvRetries) == (3, 3, 3)
        assert drv._udp.gettimeout() == 2.1
        for table in ("_readBuffer", "_hasConnErr", "lastConnTime", "_pdIn", "_streamDiscard", "_pdSampleTimeMs"):
            assert getattr(drv, table) == {}
        assert drv.isValid()
        info = drv.getDriverInfo()
        assert (info["version"], info["build"], info["date"]) == ("1.9.2", "0001", "2026/02/02")
    finally:
        drv.close()


def test_one_driver_at_a_time(make_base, H):
    first = make_base()
    fake_nubix_ip.asked_ports.clear()
    with pytest.raises(H.DriverException, match=r"^nubix-IP already active\.$"):
        make_base()
    assert fake_nubix_ip.asked_ports == []  # no second socket
    first.close()
    again = make_base()
    assert again.isValid()


def test_identity(base, K):
    assert K.NubixIpBaseDriver.driverName() == base.driverName() == "nubix-IP"
    assert K.NubixIpBaseDriver.getMasterDriverType() is K.NubixIpMasterDriver
    assert K.NubixIpMasterDriver.driverName() == "nubix-IP"
    assert K.NubixIpMasterDriver.getDriverType() is K.NubixIp


@pytest.mark.parametrize("given, expected", [(0, 1), (-5, 1), ("4", 4), (2.9, 2), (1, 1), (7, 7)])
@pytest.mark.parametrize("key, member", [("discoverRetries", "_discoverRetries"), ("sendRetries", "_sendRetries"),
                                         ("receiveRetries", "_recvRetries")])
def test_retry_options(base, key, member, given, expected):
    base.refreshOptions({key: given})
    assert getattr(base, member) == expected


def test_timeout_applies_at_once(base):
    base.refreshOptions({"timeout": 5})
    assert base._udpTimeout == 5 and base._udp.gettimeout() == 5


def test_none_changes_nothing(base):
    before = (base._udpTimeout, base._discoverRetries, base._sendRetries, base._recvRetries)
    base.refreshOptions(None)
    assert (base._udpTimeout, base._discoverRetries, base._sendRetries, base._recvRetries) == before


@pytest.mark.parametrize("bad, error", [("x", ValueError), (None, TypeError), (float("nan"), ValueError),
                                        (float("inf"), OverflowError), ([3], TypeError)])
def test_bad_retry_values(base, bad, error):
    with pytest.raises(error):
        base.refreshOptions({"sendRetries": bad})
    assert base._sendRetries == 2


@pytest.mark.parametrize("bad, error", [(-1, ValueError), (float("nan"), ValueError), (float("inf"), ValueError), ("x", TypeError)])
def test_bad_timeout(base, bad, error):
    with pytest.raises(error):
        base.refreshOptions({"timeout": bad})
    assert base._udpTimeout == 0.1 and base._udp.gettimeout() == 0.1


def test_options_applied_in_order(base):
    with pytest.raises(ValueError):
        base.refreshOptions({"discoverRetries": 5, "sendRetries": "x", "receiveRetries": 9})
    assert base._discoverRetries == 5 and base._recvRetries == 2


def test_check_and_stop_streaming_keeps_streams(base):
    base._streamDiscard["127.0.0.9"] = 1
    base._pdSampleTimeMs["127.0.0.9"] = 500
    assert base._checkAndStopStreaming(None) is None
    assert base._streamDiscard == {"127.0.0.9": 1} and base._pdSampleTimeMs == {"127.0.0.9": 500}
