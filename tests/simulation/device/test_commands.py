"""System commands, data-storage commands and checksum, and block parameterisation."""
import zlib

import pytest

import sim_iodd
from sim_fakes import H, M, S

P = S.SimCore.ParamState


@pytest.fixture
def core(make_core):
    return make_core(variables={60: sim_iodd.uint("A", 16), 61: sim_iodd.uint("B", 8),
                                62: sim_iodd.uint("Hidden", 8, rw="wo")},
                     dsIndexes=[(60, 0), (61, 0)], sysCmds=(1, 2, 3, 4, 5, 6, 0x80, 0x81, 0x82))


def sys_cmd(core, code):
    return core.write(2, 0, bytes([code]))


def test_unlisted_system_command(core):
    with pytest.raises(H.IOLinkException, match="Function not available") as e:
        sys_cmd(core, 0x83)
    assert e.value.code == 0x8035
    assert core.data[2] == b"\x83"
    assert sys_cmd(core, 0x82) == 0


def test_device_reset_only_when_listed(make_core):
    core = make_core(variables={60: sim_iodd.uint("A", 16)}, sysCmds=(1,))
    core.write(60, 0, b"\x00\x05")
    with pytest.raises(H.IOLinkException, match="Function not available"):
        sys_cmd(core, 0x80)
    assert core.data[60] == b"\x00\x05"


def test_device_reset(core):
    core.write(60, 0, b"\x00\x05")
    sys_cmd(core, 3)
    sys_cmd(core, 0x80)
    assert 60 not in core.data and core.read(60) == b"\x00\x00"
    assert core._blockparamState is P.INACTIVE and core._blockWriteData == {}


@pytest.mark.parametrize("cfg, image, uploads", [
    ("UPLOAD", None, True), ("UPLOAD_DOWNLOAD", "img", True), ("DOWNLOAD", None, True), ("DOWNLOAD", "img", False),
    ("DISABLED", None, False), ("ENABLED", None, False)])
def test_application_reset_requests_an_upload(make_sim, master, cfg, image, uploads):
    sim = make_sim(port=1)
    master.core._cfgDsMode[1] = M.DataStorageCfg[cfg]
    master.core._dataStorage[1] = image
    sys_cmd(sim.core, 0x81)
    assert master.dsCommands == ([(1, M.DataStorageCmd.UPLOAD)] if uploads else [])


def test_application_reset_without_master(core):
    assert sys_cmd(core, 0x81) == 0


@pytest.mark.parametrize("seq, state", [([1], P.UPLOAD), ([3], P.DOWNLOAD), ([1, 2], P.INACTIVE),
                                        ([3, 5], P.INACTIVE), ([5], P.INACTIVE), ([1, 4], P.INACTIVE)])
def test_data_storage_commands(core, seq, state):
    for c in seq:
        core.write(3, 1, bytes([c]))
    assert core._dsState is state
    assert core.data[3][0] == seq[-1]


def test_data_storage_end_needs_a_transfer(core):
    with pytest.raises(H.IOLinkException, match="Function temporarily unavailable") as e:
        core.write(3, 1, b"\x02")
    assert e.value.code == 0x8036
    core.write(3, 1, b"\x03")
    core.write(3, 1, b"\x02")
    assert core._dsState is P.INACTIVE
    with pytest.raises(H.IOLinkException, match="Function not available"):
        core.write(3, 1, b"\x09")


def test_checksum_refresh(core):
    core.write(60, 0, b"\x12\x34")
    core.write(61, 0, b"\x56")
    expected = zlib.crc32(b"\x12\x34\x56")
    stored = core.data[3][6:10]
    assert core.read(3, 5) and core.data[3][6:10] == stored
    assert int.from_bytes(core.read(3, 4), "big") == expected
    assert core.read(3)[6:10] == expected.to_bytes(4, "big")
    core.write(61, 0, b"\x57")
    assert int.from_bytes(core.read(3, 4), "big") == zlib.crc32(b"\x12\x34\x57")
    # The whole object read again after its checksum changed in place.
    assert core.read(3)[6:10] == zlib.crc32(b"\x12\x34\x57").to_bytes(4, "big")


def test_checksum_of_empty_values_is_zero(core):
    core.data = core.data | {60: b"", 61: b""}
    assert core.read(3, 4) == bytes(4)


def test_checksum_of_a_write_only_parameter(make_core):
    core = make_core(variables={62: sim_iodd.uint("Hidden", 8, rw="wo")}, dsIndexes=[(62, 0)])
    before = core.data[3]
    with pytest.raises(H.IOLinkException, match="Access denied"):
        core.read(3)
    assert core.data[3] == before


# --- block parameterisation -----------------------------------------------------------------------

def test_download_without_check(core):
    core.write(60, 0, b"\x00\x01")
    sys_cmd(core, 3)
    core.write(60, 0, b"\x00\x02")
    assert core.read(60) == b"\x00\x01" and core._blockWriteData == {60: b"\x00\x02"}
    sys_cmd(core, 4)
    assert core.data[60] == b"\x00\x02" and core._blockWriteData == {}


@pytest.mark.parametrize("answer", [False, None])
def test_rejected_block(core, answer):
    core.write(60, 0, b"\x00\x01")
    seen = []
    core.setBlockParamWriteCheckDataCallback(lambda rd: seen.append(rd.readRaw(60)) or answer)
    for end in (4, 5):
        sys_cmd(core, 3)
        core.write(60, 0, b"\x00\x02")
        with pytest.raises(H.IOLinkException, match="Inconsistent parameter set") as e:
            sys_cmd(core, end)
        assert e.value.code == 0x8041
        assert core.data[60] == b"\x00\x01" and core._blockWriteData == {}
        assert core._blockparamState is P.INACTIVE
    assert seen == [b"\x00\x02", b"\x00\x02"]


def test_rejected_store_requests_no_upload(make_sim, master):
    sim = make_sim(port=0, variables={60: sim_iodd.uint("A", 16)})
    master.core._cfgDsMode[0] = M.DataStorageCfg.UPLOAD
    sim.core.setBlockParamWriteCheckDataCallback(lambda rd: False)
    with pytest.raises(H.IOLinkException):
        sys_cmd(sim.core, 5)
    assert master.dsCommands == []
    sim.core.setBlockParamWriteCheckDataCallback(lambda rd: True)
    sys_cmd(sim.core, 5)
    assert master.dsCommands == [(0, M.DataStorageCmd.UPLOAD)]


def test_accepted_block_and_reader(core):
    readers = []

    def check(rd):
        readers.append(rd)
        assert rd.read(60) == 2 and rd.help(doPrint=False).startswith("0:")
        return True
    core.setBlockParamWriteCheckDataCallback(check)
    sys_cmd(core, 3)
    core.write(60, 0, b"\x00\x02")
    sys_cmd(core, 4)
    assert core.data[60] == b"\x00\x02"
    assert readers[0]._blockdata == {60: b"\x00\x02"} and readers[0]._ioc is core.iodd


def test_failing_check_empties_the_block(core):
    def fails(rd):
        raise KeyError("nope")
    core.setBlockParamWriteCheckDataCallback(fails)
    sys_cmd(core, 3)
    core.write(60, 0, b"\x00\x02")
    with pytest.raises(KeyError):
        sys_cmd(core, 4)
    assert core._blockWriteData == {} and core._blockparamState is P.INACTIVE and 60 not in core.data


def test_pending_values_merge_only_during_a_download(make_core):
    core = make_core(variables={70: sim_iodd.array("A", 2, 8)})
    core.write(70, 0, b"\x01\x01")
    sys_cmd(core, 3)
    core.write(70, 1, b"\x05")
    core.write(70, 2, b"\x06")
    assert core._blockWriteData == {70: b"\x05\x06"}
    sys_cmd(core, 6)
    core.write(70, 2, b"\x09")
    assert core.data[70] == b"\x01\x09"


@pytest.mark.parametrize("code", [2, 4, 6])
def test_end_commands_need_a_block(core, code):
    with pytest.raises(H.IOLinkException, match="Function temporarily unavailable"):
        sys_cmd(core, code)


def test_restarting_and_breaking_a_block(core):
    sys_cmd(core, 3)
    core.write(60, 0, b"\x00\x02")
    sys_cmd(core, 3)
    assert core._blockWriteData == {}
    core.write(61, 0, b"\x07")
    sys_cmd(core, 2)
    assert 61 not in core.data and core._blockparamState is P.INACTIVE
    sys_cmd(core, 1)
    core.write(61, 0, b"\x08")
    assert core.data[61] == b"\x08"
    sys_cmd(core, 4)
    assert core._blockparamState is P.INACTIVE


def test_store_without_block_runs_the_check(core):
    seen = []
    core.setBlockParamWriteCheckDataCallback(lambda rd: seen.append(dict(rd._blockdata)) or True)
    sys_cmd(core, 5)
    assert seen == [{}]
