"""The base driver's `_udpTimeout` refuses, at the write, a value that is no time-out: the connect would take a
negative one for the socket's 0, which no later write of the member undoes."""
import pytest


@pytest.mark.parametrize("value, error", [(-1, ValueError), (float("nan"), ValueError), (10 ** 400, ValueError),
                                          ("0.3", TypeError), ([], TypeError)],
                         ids=["negative", "nan", "beyond a float", "text", "list"])
def test_a_udp_timeout_that_is_no_time_out_is_refused_at_the_write(master, value, error):
    base = master.baseDrv
    before = base._udpTimeout
    with pytest.raises(error, match="_udpTimeout"):
        base._udpTimeout = value
    assert base._udpTimeout == before
    master.disconnect()
    master.connect()
    assert base._udp.gettimeout() == pytest.approx(base._udpTimeout) and base._udpTimeout > 0
    assert master.read(0, 16)


@pytest.mark.parametrize("value", [0, 0.3, None, True], ids=["zero", "float", "none", "bool"])
def test_a_udp_timeout_of_seconds_or_none_is_taken(master, value):
    master.baseDrv._udpTimeout = value
    assert master.baseDrv._udpTimeout is value
