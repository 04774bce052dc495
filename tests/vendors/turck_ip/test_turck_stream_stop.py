"""A stream stop holds the master's lock, which the Turck link takes for each exchange: a tick of the stream's
timer that waits for it then leaves its sample, at once and without a word, instead of running out of time
beside the stop."""
import time
import warnings


def soon(condition, seconds=5.0):
    end = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(0.001)
    return True


def test_a_tick_waiting_for_the_lock_of_its_stop_leaves_its_sample_quietly(base, make_fake, api, K):
    fake = make_fake()
    seen = []

    class Master(K.TurckIpMasterDriver):
        def _stopPdStreamTimer(self):
            # Called under the master's lock: a tick that begins its sample now waits for that lock, holding the
            # transport lock, which nothing else takes here (no event timer).
            seen.append(soon(self._commThreadLock.locked))
            return K.TurckIpMasterDriver._stopPdStreamTimer(self)

    m = Master(base, fake.address, {"tcpTimeout": 0.5, "activatePorts": "off", "eventCollectionSize": 0}, True)
    try:
        assert not m._eventTimer
        m.pdInLen = [2, 2, 2, 2]
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            m.streamProcessDataStart(1, sampleTimeMs=20)
            assert soon(lambda: len(m._pdTable) > 0)
            m.streamProcessDataStop(1)
        assert seen == [True]
        assert [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)] == []
        assert m._pdErrors == 0 and not m.isStreamingActive()
        # The master goes on as before.
        assert m.readProcessData(1, None) is not None
    finally:
        m._stopConnRefresh()
        m.disconnect(force=True)
        K.IoddBaseDriver.commonDrivers.removeMasterDriver(m.address, force=True)
