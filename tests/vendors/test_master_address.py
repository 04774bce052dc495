"""The master constructors of the ifm, TMG, Nubix and Balluff families refuse an address that is not text
before they set anything on the driver."""
import pytest

MASTERS = [("IfmMasterDriver", (0,)), ("IfmIpMasterDriver", ()), ("IfmUsbSerialMasterDriver", ()),
           ("TmgMasterDriver", (0,)), ("TmgIpMasterDriver", ()), ("TmgUsbSerialMasterDriver", ()),
           ("NubixMasterDriver", (0,)), ("NubixIpMasterDriver", ()), ("NubixBleMasterDriver", ()),
           ("BalluffMasterDriver", ())]


class Base:
    """A base driver that no refused constructor may touch."""

    def __getattr__(self, name):
        raise AssertionError("the base driver was asked for %r" % name)


@pytest.mark.parametrize("cls, extra", MASTERS, ids=[m[0] for m in MASTERS])
@pytest.mark.parametrize("address", [[], 1.5, b"127.0.0.1", 2 ** 64], ids=["list", "float", "bytes", "big"])
def test_a_master_refuses_an_address_that_is_not_text_before_any_change(K, cls, extra, address):
    c = getattr(K, cls)
    m = c.__new__(c)
    with pytest.raises(TypeError) as e:
        c.__init__(m, Base(), address, None, False, *extra)
    assert str(e.value) == "address must be str, not %s" % type(address).__name__
    assert vars(m) == {}
    assert K.IoddBaseDriver.commonDrivers.getMasterAddresses() == []
