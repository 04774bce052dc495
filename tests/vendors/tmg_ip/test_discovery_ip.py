"""Discovery, blink and master information of the TMG IP base driver."""
import pytest

import tarnvik.base.Halvix as H


def info_data(fw=b"211", vid=b"\x00\x01", did=b"\x00\x00\x01", stack=b"105", tail=b"\x00"):
    return fw + b"xyz" + vid + did + stack + tail


@pytest.mark.parametrize("data, fields", [
    (info_data(), {"Vendor ID": 1, "Device ID": 1, "Firmware Version": "2.1.1", "Stack Version": "1.0.5",
                   "Product Code": "IO-Link-Master02-USB"}),
    (info_data(vid=b"\x03\x78", did=b"\x51\x50\x42", tail=b"more bytes"),
     {"Vendor ID": 888, "Device ID": 0x515042, "Vendor Name": "Balluff", "Product Code": "BNI004U"}),
    (bytearray(info_data(fw="é1".encode(), vid=b"\xff\xfe")),
     {"Firmware Version": "é.1", "Vendor ID": 0xFFFE, "Vendor Name": "unknown", "Product Code": ""}),
])
def test_master_info_fields(K, data, fields):
    info = K.TmgIpBaseDriver._getMasterInfo(data, "127.0.0.5")
    assert list(info) == ["Address", "Vendor ID", "Device ID", "Vendor Name", "Product Name", "Product Code",
                          "Firmware Version", "Stack Version"]
    assert info["Address"] == "127.0.0.5"
    assert {k: info[k] for k in fields} == fields


def test_master_info_too_short(K):
    with pytest.raises(H.MasterException) as e:
        K.TmgIpBaseDriver._getMasterInfo(info_data(tail=b""), "127.0.0.5")
    assert str(e.value) == "Master Error (127.0.0.5): 32.31.31.78.79.7a.00.01.00.00.01.31.30.35"


@pytest.mark.parametrize("data, error", [
    (info_data(fw=b"\xff11"), UnicodeDecodeError),
    (info_data(stack=b"\xf0\x9f\x98"), UnicodeDecodeError),  # cut multi-byte character
    (info_data(stack=b"\xed\xa0\x80"), UnicodeDecodeError),  # surrogate
    (None, TypeError),
    ("211xyz\x00\x01\x00\x00\x01105\x00", TypeError),
])
def test_master_info_rejects(K, data, error):
    with pytest.raises(error):
        K.TmgIpBaseDriver._getMasterInfo(data, "127.0.0.5")
