"""A TMG IP read counts in the port's statistics record that the statistics give at that call: after the records
are forgotten or replaced, the statistics or a driver name change, the next read takes the record of now."""

import pytest

import tarnvik.base.Halvix as H
from tarnvik.base import _KavrelBase as B

from fake_tmg_ip import address

A = address(2)
NAME = b"vendor name"


@pytest.fixture
def fake(tmg_net):
    f = tmg_net(1)[0]
    f.tmg.ports[1].params[(0x10, 0)] = NAME
    return f


def _forget_records(master, K, monkeypatch):
    B.IoddBaseDriver.globalStat._cache.clear()


def _other_record_table(master, K, monkeypatch):
    B.IoddBaseDriver.globalStat._cache = {}


def _record_deleted(master, K, monkeypatch):
    del B.IoddBaseDriver.globalStat._cache[H.Statistics.getDeviceSel(master, 1)]


def _record_popped(master, K, monkeypatch):
    B.IoddBaseDriver.globalStat._cache.pop(H.Statistics.getDeviceSel(master, 1))


def _record_replaced(master, K, monkeypatch):
    stats = B.IoddBaseDriver.globalStat
    stats._cache[H.Statistics.getDeviceSel(master, 1)] = H.DevStatistics(stats, master, 1)


def _fresh_record_table(master, K, monkeypatch):
    stats = B.IoddBaseDriver.globalStat
    stats._cache = type(stats._cache)()


def _record_table_in_the_dictionary(master, K, monkeypatch):
    vars(B.IoddBaseDriver.globalStat)["_cache"] = {}


def _record_table_after_a_look_at_the_dictionary(master, K, monkeypatch):
    # The dictionary handed out before a read, written after it.
    own = vars(B.IoddBaseDriver.globalStat)
    assert master.read(1, 0x10) == NAME
    own["_cache"] = {}


def _base_name_of_its_own(master, K, monkeypatch):
    master.baseDrv.driverName = lambda: "TMG-OWN"


def _master_name_of_its_own(master, K, monkeypatch):
    master.driverName = lambda: "Sim"


def _new_statistics(master, K, monkeypatch):
    B.IoddBaseDriver.globalStat = H.Statistics([])


def _renamed_base_class(master, K, monkeypatch):
    class Renamed(K.TmgIpBaseDriver):
        @staticmethod
        def driverName():
            return "Sim"
    monkeypatch.setattr(K, "TmgIpBaseDriver", Renamed)


@pytest.mark.parametrize("change", [_forget_records, _other_record_table, _record_deleted, _record_popped,
                                    _record_replaced, _fresh_record_table, _record_table_in_the_dictionary,
                                    _record_table_after_a_look_at_the_dictionary,
                                    _base_name_of_its_own, _master_name_of_its_own, _new_statistics,
                                    _renamed_base_class])
def test_a_read_counts_in_the_record_the_statistics_give_now(base, fake, K, monkeypatch, change):
    monkeypatch.setattr(B.IoddBaseDriver, "globalStat", H.Statistics([]))
    seen = []

    class Master(K.TmgIpMasterDriver):
        def _processTMG(self, data, stat, *args, **kw):
            seen.append(stat)
            return K.TmgIpMasterDriver._processTMG(self, data, stat, *args, **kw)

    m = Master(base, A, {"activatePorts": "off"}, True)
    try:
        for _ in range(2):
            assert m.read(1, 0x10) == NAME
        assert seen[-1] is seen[-2] is B.IoddBaseDriver.globalStat.getDevStatistics(m, 1)
        change(m, K, monkeypatch)
        assert m.read(1, 0x10) == NAME
        assert seen[-1] is not seen[-2]
        assert seen[-1] is B.IoddBaseDriver.globalStat.getDevStatistics(m, 1)
    finally:
        vars(base).pop("driverName", None)
        m.disconnect(force=True)
