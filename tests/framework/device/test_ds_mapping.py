import pytest

from tarnvik.base import _KavrelBase as K

H = K.Halvix
M = K.IoddMasterDriver
I, D, V = M.InspectionLevel, M.DataStorageCfg, M.IolVersion

TABLE = [
    (0, I.NO_CHECK, D.DISABLED, V.IOL_10, False),
    (0, I.NO_CHECK, D.DISABLED, V.IOL_11, False),
    (1, I.COMPATIBLE, D.DISABLED, V.IOL_10, True),
    (2, I.COMPATIBLE, D.DISABLED, V.IOL_11, True),
    (3, I.COMPATIBLE, D.UPLOAD_DOWNLOAD, V.IOL_11, True),
    (4, I.COMPATIBLE, D.DOWNLOAD, V.IOL_11, True),
]


@pytest.mark.parametrize("code, insp, ds, rev, compat", TABLE)
def test_backup_mode_codes(fake, code, insp, ds, rev, compat):
    got = fake()._cfgToBackupMode(insp, ds, rev)
    assert got == (code, compat) and type(got[1]) is bool


def test_plain_integers_match_the_members(fake):
    assert fake()._cfgToBackupMode(1, 131, 17) == (3, True)


@pytest.mark.parametrize("insp, ds, rev", [
    (I.COMPATIBLE, D.UPLOAD_DOWNLOAD, V.IOL_10), (I.IDENTICAL, D.DISABLED, V.IOL_11),
    (I.NO_CHECK, D.DOWNLOAD, V.IOL_11), (I.COMPATIBLE, D.ENABLED, V.IOL_11), (I.FAMILY_COMPATIBLE, D.UPLOAD, V.IOL_10),
    (I.COMPATIBLE, D.DISABLED, None),
])
def test_combinations_without_a_code(fake, insp, ds, rev):
    with pytest.raises(H.NotSupportedError):
        fake()._cfgToBackupMode(insp, ds, rev)


def test_refusal_message(fake):
    with pytest.raises(H.NotSupportedError) as info:
        fake()._cfgToBackupMode(I.COMPATIBLE, D.ENABLED, V.IOL_11)
    assert str(info.value) == ("FAKE-IP does not support the given combination of DS config, inspection level and "
                               "IO-Link revision: ENABLED, COMPATIBLE, IOL_11")


@pytest.mark.parametrize("code, rev_in, expected", [
    (2, None, (I.COMPATIBLE, V.IOL_11, D.DISABLED)), (7, None, (I.COMPATIBLE, V.IOL_11, D.DISABLED)),
    (None, None, (I.COMPATIBLE, V.IOL_11, D.DISABLED)), (3, None, (I.COMPATIBLE, V.IOL_11, D.UPLOAD_DOWNLOAD)),
    (4, None, (I.COMPATIBLE, V.IOL_11, D.DOWNLOAD)), (1, None, (I.COMPATIBLE, V.IOL_10, D.DISABLED)),
    (1, V.IOL_11, (I.COMPATIBLE, V.IOL_11, D.DISABLED)), (0, V.IOL_10, (I.NO_CHECK, V.IOL_10, D.DISABLED)),
])
def test_parse_ds_mode_without_the_device(fake, code, rev_in, expected):
    m = fake()
    assert m._parseDsMode(code, 0, True, rev_in) == expected
    assert m.flat() == []


@pytest.mark.parametrize("rev, expected", [(0x10, V.IOL_10), (0x11, V.IOL_11)])
def test_parse_ds_mode_reads_the_revision_of_the_device(fake, page, rev, expected):
    m = fake(devices={1: page(rev=rev)})
    m.modes[1] = M.Mode.OPERATE
    assert m._parseDsMode(0, 1, True) == (I.NO_CHECK, expected, D.DISABLED)
    assert [c for c in m.flat() if c[0] == "read"] == [("read", 1, 0)]


def test_parse_ds_mode_without_status_reads_nothing(fake):
    m = fake()
    assert m._parseDsMode(0, 1, False) == (I.NO_CHECK, V.IOL_11, D.DISABLED)
    assert m.flat() == []


def test_parse_ds_mode_without_a_page_keeps_revision_1_1(fake):
    m = fake()
    assert m._parseDsMode(0, 1, True) == (I.NO_CHECK, V.IOL_11, D.DISABLED)


def test_parse_ds_mode_passes_read_errors_on(fake):
    m = fake()
    m.readErrors = {1: [OSError("timeout")]}
    with pytest.raises(H.DriverException, match="Device not found: "):
        m._parseDsMode(0, 1, True)


@pytest.mark.parametrize("code, insp, ds, rev, compat", TABLE)
def test_both_directions_agree(fake, page, code, insp, ds, rev, compat):
    m = fake(devices={0: page(rev=0x10 if rev == V.IOL_10 else 0x11)})
    m.modes[0] = M.Mode.OPERATE
    assert m._parseDsMode(m._cfgToBackupMode(insp, ds, rev)[0], 0, True) == (insp, rev, ds)
