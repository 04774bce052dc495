import importlib
import inspect

import pytest

import tarnvik.base.Halvix as H


def test_import_chain_shares_one_utility_module():
    from tarnvik.base import _Kavrel, _KavrelBase, _KavrelSim
    assert _KavrelBase.Halvix is H
    assert _KavrelSim.Halvix is H
    assert _Kavrel.Halvix is H
    assert importlib.import_module("tarnvik.base.Halvix") is H
    assert H.__name__ == "tarnvik.base.Halvix"
    assert H.__test__ == {}
