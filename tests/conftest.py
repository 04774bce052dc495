import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "fixtures"))


@pytest.fixture
def registry():
    """A fresh driver registry without host API object; the class-wide `iodd` is restored afterwards."""
    import tarnvik.base.Halvix as H
    old = H.CommonDriverManager.iodd
    H.CommonDriverManager.iodd = None
    yield H.CommonDriverManager()
    H.CommonDriverManager.iodd = old


@pytest.fixture
def api():
    """A host API object, installed as the registry's `iodd` for the test."""
    import host_api
    import tarnvik.base.Halvix as H
    obj = host_api.ApiObject()
    old = H.CommonDriverManager.iodd
    H.CommonDriverManager.iodd = obj
    yield obj
    H.CommonDriverManager.iodd = old
