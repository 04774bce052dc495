"""Construction and reset of the device core: page 1, identity texts, data-storage object, checks."""
import pytest

import sim_iodd
from sim_fakes import H, S

P = S.SimCore.ParamState
IDENTITY = {"vendorId": 0x0123, "deviceId": 0x0A0B0C}


def page(core):
    return core.data[0]


def test_device_without_identity_or_file(make_core, base):
    core = make_core()
    p = page(core)
    assert list(p[1:7]) == [0x18, 0x18, 0x01, 0x11, 0x50, 0x10]
    assert (p[7] << 8 | p[8]) == core.vendorId and 0 < core.vendorId <= 0xFFFF
    assert list(p[9:12]) == [0, 0, 3] and core.deviceId == 3
    assert core.pdInByteLength == 2 and core.pdOutByteLength == 2
    assert core.hasIolink() == 2 and core.hasIolink(diag=True) == 2
    texts = [core.data[16 + k] for k in range(9)]
    assert texts == [b"Tarnvik UG", b"vantoro", b"IODD-less Simulator", b"simNoIODD", b"Simulation without IODD",
                     b"12345678", b"N001", b"9.8.7", b"sim"]
    assert core._isduSupport is True
    assert core.pdIn == [bytearray(2)] and core.pdIndex == -1 and core._digitalInput == 0
    assert core._dsState is P.INACTIVE and core._blockparamState is P.INACTIVE


def test_members_after_construction(make_core):
    core = make_core()
    assert core.core is None and core._valid is True and core._pluggedin is False and core._masterBak is None
    assert (core._blobId, core._blobState, core._blobPointer, core._blobData, core._maxBlobSize) == (0, 0, 0, {}, {})
    assert core._maxIsduSize == 201 and core._blobChunkDuration == 0.001
    assert core.readDefaultIfEmpty is True and core.readZeroIfEmpty is True
    assert core._writeCallback == {} and core._blockParamWriteCheckDataCallback is None
    assert core.pdInInvalid == [True] and core.diIndex == -1 and core._connectediodd is None


def test_description_with_identity_but_no_profile(make_core):
    iodd = sim_iodd.SimIodd(identity=IDENTITY, ioddFile="dev.xml", pdInLen=8, pdOutLen=0,
                            logger=sim_iodd.QuietLogger(-1))
    iodd._variables[0]["default"] = dict.fromkeys(sim_iodd.PAGE1_FIELDS, 0) | {"MasterCycleTime": 7, "MinCycleTime": 9}
    core = make_core(iodd)
    p = page(core)
    assert (p[1], p[2]) == (7, 9)
    assert p[5] == 8 and p[6] == 0
    assert list(p[7:12]) == [0x01, 0x23, 0x0A, 0x0B, 0x0C]
    assert 16 not in core.data
    assert core.pdOutByteLength == 0


@pytest.mark.parametrize("cap, nvars, isdu, octet", [(0, 2, False, 0), (0, 3, True, 1), (0x0C, 9, False, 0x0C),
                                                     (0x1B, 9, True, 0x1B)])
def test_isdu_support_and_capability(make_core, cap, nvars, isdu, octet):
    iodd = sim_iodd.SimIodd(identity=IDENTITY, ioddFile="x", msequencecap=cap, logger=sim_iodd.QuietLogger(-1))
    iodd._variables = dict(list(iodd._variables.items())[:nvars])
    core = make_core(iodd)
    assert core._isduSupport is isdu
    assert page(core)[3] == octet


@pytest.mark.parametrize("us, code", [(400, 0x04), (1000, 0x0A), (2300, 0x17), (2400, 0x18), (6300, 0x3F),
                                      (6400, 0x40), (6500, 0x40), (10000, 0x49), (31600, 0x7F), (32000, 0x80),
                                      (50000, 0x8B), (132800, 0xBF), (400000, 0xBF)])
def test_cycle_time_code(make_core, us, code):
    profile = {"TransportLayers": {"PhysicalLayer": {"minCycleTime": us, "sioSupported": True}}}
    iodd = sim_iodd.SimIodd(identity=IDENTITY, ioddFile="x", commnetprofile=profile, pdInLen=16,
                            logger=sim_iodd.QuietLogger(-1))
    p = page(make_core(iodd))
    assert p[1] == p[2] == code
    assert p[5] == 0x50


@pytest.mark.parametrize("rev, code", [("1.1", 0x11), ("1.0", 0x10)])
def test_revision(make_core, rev, code):
    assert page(make_core(revision=rev))[4] == code


@pytest.mark.parametrize("bits, nbytes", [(0, 0), (1, 1), (8, 1), (9, 2), (16, 2), (17, 3)])
def test_pd_length_bytes(make_core, bits, nbytes):
    iodd = sim_iodd.SimIodd(identity=IDENTITY, ioddFile="x", pdInLen=bits, pdOutLen=bits,
                            logger=sim_iodd.QuietLogger(-1))
    core = make_core(iodd)
    assert core.pdInByteLength == core.pdOutByteLength == nbytes
    assert core.pdIn == ([bytearray(nbytes)] if nbytes else [])


def test_set_pd_len_from_a_definition(make_core):
    core = make_core()
    core._setPdLen({"in": {"bitLen": 12}, "out": {}})
    assert (core.pdInByteLength, core.pdOutByteLength) == (2, 0)


def test_reset_forgets_written_values_and_keeps_the_rest(make_core):
    core = make_core()
    core.write(24, 0, b"tag")
    core.readDefaultIfEmpty = False
    core.setWriteCallback(24, 0, print)
    data = core.data
    core._reset()
    assert core.data[24] == b"sim"
    assert core.readDefaultIfEmpty is False and (24, 0) in core._writeCallback
    assert data[24] != core.data[24]


def test_validity(make_core, base):
    core = make_core()
    assert core.isValid() and core.checkValid() is None
    base.close()
    assert not core.isValid()
    with pytest.raises(H.DriverException, match="Please create new simulation components!"):
        core.checkValid()
    core2 = make_core()
    core2._valid = False
    with pytest.raises(H.DriverException, match="^Simulation device is invalid$"):
        core2.read(16)
    assert core2._getInfo("SimCore") == '{\n    "SimCore": "invalid"\n}'


def test_checks_of_plug_and_connection(make_core):
    core = make_core()
    with pytest.raises(H.SimNotPluggedinException, match="Simulation device or master not plugged in"):
        core._checkPluggedIn()
    assert core._checkActiveConnection(False) is None
    core._connected = True
    assert core._checkActiveConnection(True) is None
    with pytest.raises(H.VarneloException, match="has active connection: None port None"):
        core._checkActiveConnection(False)


def test_construction_needs_a_base_driver(iodd):
    with pytest.raises(AttributeError):
        S.SimCore(None, None, iodd)


# --- data-storage object ---------------------------------------------------------------------------

def ds_iodd(n, lists=(), index=0x1000):
    variables = {index + k: sim_iodd.uint("P%d" % k, 16) for k in range(n)}
    for k, li in enumerate(lists):
        variables[li] = sim_iodd.octets("List%d" % k, 212)
    variables.update({li + 1: sim_iodd.octets("More", 212) for li in lists[-1:]})
    return sim_iodd.SimIodd(variables=variables, dsIndexes=[(index + k, 0) for k in range(n)],
                            simDsListIndexes=list(lists), logger=sim_iodd.QuietLogger(-1))


def entries(data):
    return [(data[i] << 8 | data[i + 1], data[i + 2]) for i in range(0, len(data) - 2, 3)]


@pytest.mark.parametrize("n, sizes", [(1, [5]), (70, [212]), (71, [212, 5]), (150, [212, 212, 32])])
def test_index_lists(make_core, n, sizes):
    core = make_core(ds_iodd(n, lists=[0x2000]))
    obj = core.data[3]
    assert obj[:2] == b"\0\0" and int.from_bytes(obj[2:6], "big") == 2 * n and obj[6:10] == bytes(4)
    stored = [obj[10:]] + [core.data[0x2000 + k] for k in range(len(sizes) - 1)]
    assert [len(x) for x in stored] == sizes
    listed = []
    for k, lst in enumerate(stored):
        tail = int.from_bytes(lst[-2:], "big")
        assert tail == (0x2000 + k if k < len(sizes) - 1 else 0)
        listed += entries(lst[:-2])
    assert listed == [(0x1000 + k, 0) for k in range(n)]


def test_no_data_storage_without_listed_parameters(make_core):
    assert 3 not in make_core().data


def test_unsigned_index_and_subindex(make_core):
    iodd = sim_iodd.SimIodd(variables={0x8001: sim_iodd.record("R", [("a", 200, 0, 8, "UIntegerT", None)], 8)},
                            dsIndexes=[(0x8001, 200)], logger=sim_iodd.QuietLogger(-1))
    assert make_core(iodd).data[3][10:] == b"\x80\x01\xc8\x00\x00"


def test_many_parameters_without_further_list_indexes_are_refused(make_core):
    with pytest.raises(H.DriverException, match="more than 70 parameters"):
        make_core(ds_iodd(71))
