"""The packaged REST API description: loaded once per process, its error section scanned."""
import os
import re

import pytest

import tarnvik.base._Kavrel as K

REFERENCE = "/work/shared/reference/JSON_for_IO-Link.yaml"


@pytest.fixture
def R():
    K.RestCommDriver()
    return K.RestCommDriver


def test_file_beside_the_vendor_module_is_ascii_openapi(R):
    path = os.path.join(os.path.dirname(os.path.abspath(K.__file__)), "JSON_for_IO-Link.yaml")
    with open(path, "rb") as f:
        f.read().decode("ascii")
    tree = R._tree
    assert tree["openapi"].startswith("3.")
    assert tree["info"]["title"] and tree["info"]["version"]
    assert isinstance(tree["info"]["description"], list)
    for resource in ("/gateway/identification", "/gateway/events", "/masters/{masterNumber}/identification",
                     "/masters/{masterNumber}/capabilities", "/masters/{masterNumber}/ports/{portNumber}/status",
                     "/devices/{deviceAlias}/parameters/{index}/value"):
        assert resource in tree["paths"]


def test_error_codes(R):
    codes = R._jsonCodes
    assert all(isinstance(k, str) and k.isdigit() for k in codes)
    assert codes["150"][0] == "Permission denied"
    assert "702" in codes
    assert all(isinstance(m, str) and isinstance(d, str) for m, d in codes.values())


@pytest.mark.skipif(not os.path.exists(REFERENCE), reason="no reference copy")
def test_codes_are_among_the_published_ones(R):
    with open(REFERENCE, encoding="utf-8") as f:
        published = set(re.findall(r"\* \[(\d+)\]", f.read()))
    assert set(R._jsonCodes) <= published


def test_second_construction_reads_nothing(R, monkeypatch):
    table = R._jsonCodes
    marker = {"marker": True}
    monkeypatch.setattr(R, "_tree", marker)
    R()
    K.RestCommDriver._readJsonCodes()
    assert R._tree is marker and R._jsonCodes is table


def test_empty_table_reads_the_file_again_into_the_same_table(R, monkeypatch):
    table = R._jsonCodes
    saved = dict(table)
    monkeypatch.setattr(R, "_tree", None)
    table.clear()
    try:
        R._readJsonCodes()
        assert R._jsonCodes is table and dict(table) == saved
        assert R._tree["info"]["title"]
    finally:
        table.update(saved)
