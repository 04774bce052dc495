"""Requests of the TMG master core carried by the serial link to the fake master."""

import random

import pytest

import tarnvik.base.Halvix as H
from fake_tmg import ds_image
from tmg_faults import ISDU_ERRORS, check_isdu_error
from tarnvik.base import _Kavrel as K


@pytest.fixture
def counted(master, fake):
    master._getNumPorts()
    fake.requests.clear()
    return master


def test_port_count_and_isdu_access(counted, fake):
    assert counted.numPorts == 4
    fake.tmg.ports[2].params[(0x10, 0)] = b"hello"
    assert counted.read(2, 0x10) == b"hello"
    with pytest.raises(H.IOLinkException) as e:
        counted.read(2, 0x11)
    assert e.value.code == 0x8011
    assert counted.write(2, 0x11, 0, b"\x01", None) == 0 and fake.tmg.ports[2].params[(0x11, 0)] == b"\x01"


@pytest.mark.parametrize("code, error", ISDU_ERRORS)
def test_an_isdu_error_reply_of_any_code_with_trailing_bytes_is_an_io_link_error(counted, fake, code, error):
    check_isdu_error(counted, fake, code, error)


@pytest.mark.parametrize("delivery", ["burst", "trickle", "random"])
def test_a_data_storage_upload_in_chunks(counted, fake, delivery):
    image = ds_image(0x1234, 0x56789A, 1, [(0x10, 0, bytes(range(40)))])
    fake.tmg.ports[1].storage = image
    if delivery == "trickle":
        fake.trickle = 0.0002
    elif delivery == "random":
        fake.chunks = random.Random(3)
    with counted._threadLock:
        count, chunks = counted._readDataStorage(1)
    assert K.TmgMasterDriver._processDataStorageData(count, chunks)[:3] == (0x1234, 0x56789A, 1)
    assert counted.nextdata == b""
