"""Wrong types and odd values from callers: a clear Python error, never a crash or a hang."""
import pytest


def calls(addr):
    return [
        (lambda b: b._rcv(addr, None, "a"), TypeError),
        (lambda b: b._rcv(addr, None, 1, retries="3"), TypeError),
        (lambda b: b._rcv(addr, None, 1, retries=10 ** 30), ValueError),
        (lambda b: b._rcv(None, None, None, retries=1), TimeoutError),
        (lambda b: b._writeCmdEx(None, 1, None), TypeError),
        (lambda b: b._writeCmdEx(addr, 1, None, retries=0), TimeoutError),
        (lambda b: b._writeCmdEx(addr, 1, None, retries=-1), TimeoutError),
        (lambda b: b._send(addr, "text"), TypeError),
        (lambda b: b._send(5, b"x"), TypeError),
        (lambda b: b.getMaster(123), TypeError),
        (lambda b: b.getMaster(None), TypeError),
        (lambda b: b.discover(5), TypeError),
        (lambda b: b._processDiscoverRet(None, "x"), TypeError),
        (lambda b: b._processDiscoverData(b"0", 5), TypeError),
        (lambda b: b.getMasterInfo(addr, "not a statistics record"), AttributeError),
    ]


@pytest.mark.parametrize("i", range(15))
def test_hostile_calls(base, fake, i):
    call, error = calls(fake.address)[i]
    with pytest.raises(error):
        call(base)
    assert not base._threadLock.locked()


def test_a_callback_that_re_enters(base, fake, monkeypatch, K):
    """The event state hook runs inside a reception, under the exchange lock: an exchange from it fails
    at once instead of waiting for its own lock."""
    from fake_nubix import event5

    seen = []

    def hook(self, *args):
        try:
            self._readCmdStr(fake.address, 0x21, None)
        except RuntimeError as e:
            seen.append(e)

    monkeypatch.setattr(K.NubixIpBaseDriver, "_processMasterEventsState", hook)
    fake.before = [event5(5)]
    assert base._readCmdStr(fake.address, 0x23, None) == "1.2.3"
    assert len(seen) == 1
