import copy
import json
import math
import pickle
import random
import threading
from collections import deque

import pytest

import tarnvik.base.Halvix as H
from runners import run_threads


def filled(cls, *values, **kw):
    s = cls(**kw)
    for v in values:
        s.add(v)
    return s


@pytest.mark.parametrize("cls", [H.StatMs, H.StatSec, H.StatMerge])
def test_subclasses_are_stats(cls):
    assert issubclass(cls, H.Stat)
    assert H.Stat.__bases__ == (object,)


@pytest.mark.parametrize("cls, scale, fmt", [(H.Stat, 1, "%s"), (H.StatMs, 1000, "%.3f ms"), (H.StatSec, 1, "%.3f s")])
def test_defaults(cls, scale, fmt):
    s = cls()
    assert (s.scale, s.format, s.count) == (scale, fmt, 0)
    assert s.hist == deque() and s.hist.maxlen == 10
    assert s.getStat() is None
    assert repr(s) == "null"
    with pytest.raises(ZeroDivisionError):
        s.mean


def test_arguments_by_position_and_keyword():
    a = H.Stat(2, "%s x", 3)
    b = H.Stat(histSize=3, strformat="%s x", scale=2)
    for s in (a, b):
        s.add(1)
        assert s.getStat() == {"count": 1, "min": "2 x", "max": "2 x", "hist": ["2 x"]}
    assert H.StatMs(histSize=2).hist.maxlen == 2


def test_integers_report_as_integers():
    s = filled(H.Stat, 1, 2, 3)
    assert s.getStat() == {"count": 3, "min": "1", "max": "3", "mean": "2.0", "hist": ["1", "2", "3"]}
    assert (s.min, s.max, s._sum, s.mean) == (1, 3, 6, 2.0)
    assert isinstance(s.min, int)


def test_milliseconds():
    s = filled(H.StatMs, 0.0125, 0.0135)
    assert s.getStat() == {"count": 2, "min": "12.500 ms", "max": "13.500 ms", "mean": "13.000 ms",
                           "hist": ["12.500 ms", "13.500 ms"]}


@pytest.mark.parametrize("values", [[7], [4, 4, 4]])
def test_equal_values_report_no_mean(values):
    r = filled(H.Stat, *values).getStat()
    assert "mean" not in r and r["min"] == r["max"] == str(values[0])


def test_history_keeps_the_last_values():
    s = filled(H.Stat, *range(11))
    assert s.getStat()["hist"] == [str(v) for v in range(1, 11)]


def test_no_history():
    s = filled(H.StatSec, 1.5, 2.5, histSize=0)
    assert s.hist is None
    assert s.getStat() == {"count": 2, "min": "1.500 s", "max": "2.500 s", "mean": "2.000 s"}


def test_clear_keeps_presentation():
    s = filled(H.StatMs, 0.1, 0.2, histSize=3)
    s.clear()
    assert s.getStat() is None and s.count == 0
    assert (s.scale, s.format, s.hist.maxlen) == (1000, "%.3f ms", 3)
    s.add(0.5)
    assert s.getStat() == {"count": 1, "min": "500.000 ms", "max": "500.000 ms", "hist": ["500.000 ms"]}


@pytest.mark.parametrize("values, lo, hi", [
    ([2000000], "2000000", "2000000"),
    ([-2000000], "-2000000", "-2000000"),
    ([5, -3, 9], "-3", "9"),
])
def test_bounds_come_from_the_values(values, lo, hi):
    r = filled(H.Stat, *values).getStat()
    assert (r["min"], r["max"]) == (lo, hi)


def test_bounds_after_clear_come_from_new_values():
    s = filled(H.Stat, 1, 100)
    s.clear()
    s.add(50)
    assert (s.getStat()["min"], s.getStat()["max"]) == ("50", "50")


def test_repr_is_indented_json_with_unescaped_text():
    s = filled(H.Stat, 1, 2, strformat="%s µs")
    text = repr(s)
    assert text.startswith('{\n    "count": 2,\n    "min": "1 µs"')
    assert json.loads(text) == s.getStat()


def test_mean_is_read_only():
    s = filled(H.Stat, 1)
    with pytest.raises(AttributeError):
        s.mean = 3


def test_negative_history_size_fails():
    with pytest.raises(ValueError):
        H.Stat(histSize=-1)
    with pytest.raises(ValueError):
        H.StatMs(-2)


def test_adding_a_non_number_fails():
    s = H.Stat()
    with pytest.raises(TypeError):
        s.add("x")
    assert s.count == 0


def _python_format(fmt, v):
    try:
        return fmt % v
    except Exception as e:  # noqa: BLE001 - the kind of failure is compared
        return type(e)


@pytest.mark.parametrize("fmt", ["%s", "%.3f ms", "%.3f s", "%d", "%10.2f|", "%-8s|", "%e", "%.2E", "%g", "%#.3g",
                                 "%+5.1f%%", "%r", "%05d", "%.2s", "%x", "plain"])
def test_formatting_matches_the_interpreter(fmt):
    rng = random.Random(fmt)
    values = [0, -0.0, 0.0, 1, -7, 2**62, 0.1, 0.0001, 0.00001, 1e16, 1e15, 123456789.125, -2.5e-7, 1.5e300,
              math.inf, -math.inf, 3.0]
    values += [rng.uniform(-1e6, 1e6) for _ in range(50)] + [rng.randint(-10**9, 10**9) for _ in range(20)]
    values += [10 ** rng.uniform(-12, 20) for _ in range(50)]
    for v in values:
        expected = _python_format(fmt, v)
        s = H.Stat(strformat=fmt)
        s.add(v)
        if isinstance(expected, type):
            with pytest.raises(expected):
                s.getStat()
        else:
            assert s.getStat()["min"] == expected, v


class PlainStat:
    """What the statistic reports, in plain Python arithmetic."""

    def __init__(self, scale=1, fmt="%s"):
        self.scale, self.fmt, self.values = scale, fmt, []

    def report(self):
        lo, hi = min(self.values), max(self.values)
        r = {"count": len(self.values), "min": self.fmt % (lo * self.scale), "max": self.fmt % (hi * self.scale)}
        if lo != hi:
            r["mean"] = self.fmt % (sum(self.values) / len(self.values) * self.scale)
        r["hist"] = [self.fmt % (v * self.scale) for v in self.values[-10:]]
        return r


@pytest.mark.parametrize("values, scale, fmt", [
    ([2**64], 1, "%s"),
    ([2**63 - 1, 1], 1, "%s"),
    ([2**62, 2**62, 2**62], 1, "%s"),
    ([-2**63, -1], 1, "%d"),
    ([2**40], 2**40, "%s"),
    ([3, 5], 2**70, "%s"),
    ([10**30, -10**30 + 7], 1, "%s"),
    ([10**30, 2.5], 1, "%s"),
    ([2**53 + 1, 2**53 + 2, 2**53 + 4], 1, "%r"),
    ([-2**70, 3], 1000, "%s"),
    ([-2**70], 1000, "%x"),
    (list(range(23)) + [2.5, 2**70, -1, 7.25], 1, "%s"),
])
def test_integers_beyond_64_bits_stay_exact(values, scale, fmt):
    s, plain = H.Stat(scale=scale, strformat=fmt), PlainStat(scale, fmt)
    for v in values:
        s.add(v)
        plain.values.append(v)
    assert s.getStat() == plain.report()
    assert s._sum == sum(values) and type(s._sum) is type(sum(values))
    assert (s.min, s.max) == (min(values), max(values)) and s.mean == sum(values) / len(values)


def test_a_sum_beyond_the_float_range_fails_like_python_and_keeps_the_statistic():
    s = filled(H.Stat, 10**400)
    with pytest.raises(OverflowError):
        s.add(1.5)
    assert (s.count, s._sum, list(s.hist)) == (1, 10**400, [10**400])
    assert s.getStat()["min"] == str(10**400)


def test_merge_list_and_dict():
    a = filled(H.StatMs, 0.010, 0.020)
    b = filled(H.StatMs, 0.030)
    m = H.StatMerge([a, {"x": b}])
    assert m.getStat() == {"count": 3, "min": "10.000 ms", "max": "30.000 ms", "mean": "20.000 ms"}
    assert m.hist is None and m._inited is True
    b.add(1.0)
    assert m.getStat()["count"] == 3


@pytest.mark.parametrize("stats", [[], [H.StatMs(), {"a": H.Stat()}], [{}]])
def test_merge_without_values(stats):
    assert H.StatMerge(stats).getStat() is None


def test_merge_takes_the_presentation_of_the_first():
    m = H.StatMerge([filled(H.StatSec, 1.5), filled(H.StatMs, 0.25)])
    assert m.getStat() == {"count": 2, "min": "0.250 s", "max": "1.500 s", "mean": "0.875 s"}


def test_merge_bounds_come_from_values_only():
    m = H.StatMerge([H.StatMs(), filled(H.StatMs, 2000.0), filled(H.StatMs, 3000.0)])
    assert m.getStat()["min"] == "2000000.000 ms"
    assert m.format == "%.3f ms"


def test_merge_of_a_non_statistic_fails():
    with pytest.raises((AttributeError, TypeError)):
        H.StatMerge([3])


def test_merge_is_a_stat_that_takes_values():
    m = H.StatMerge([filled(H.Stat, 1)])
    m.add(3)
    assert m.getStat() == {"count": 2, "min": "1", "max": "3", "mean": "2.0"}


def test_concurrent_adds_are_all_counted():
    s = H.StatMs()
    start = threading.Barrier(4)

    def work():
        start.wait()
        for i in range(5000):
            s.add(i * 0.001)
            if i % 500 == 0:
                s.getStat()

    run_threads(work)
    assert s.count == 20000
    assert s.getStat()["max"] == "4999.000 ms"


def test_fields_can_be_written():
    s = filled(H.Stat, 1, 2)
    s.count, s.min, s.max, s._sum, s.scale, s.format = 4, 0, 9, 12, 10, "%s x"
    assert s.getStat() == {"count": 4, "min": "0 x", "max": "90 x", "mean": "30.0 x", "hist": ["10 x", "20 x"]}


def test_history_can_be_replaced_or_dropped():
    s = filled(H.Stat, 1)
    s.hist = deque([5, 6, 7], maxlen=2)
    s.add(8)
    assert s.hist == deque([7, 8]) and s.hist.maxlen == 2
    assert s.getStat()["hist"] == ["7", "8"]
    s.hist = None
    s.add(9)
    assert s.hist is None and "hist" not in s.getStat()


@pytest.mark.parametrize("make_copy", [copy.copy, copy.deepcopy, lambda s: pickle.loads(pickle.dumps(s))])
def test_copies_hold_their_own_values(make_copy):
    s = filled(H.StatMs, 0.1, 0.2, histSize=3)
    c = make_copy(s)
    assert type(c) is H.StatMs and c.getStat() == s.getStat() and c.hist.maxlen == 3
    c.add(0.3)
    assert (s.count, c.count) == (2, 3)
    m = make_copy(H.StatMerge([s]))
    assert m._inited is True and m.hist is None and m.getStat()["count"] == 2


def test_a_count_at_the_limit_does_not_wrap():
    s = H.Stat()
    s.count = 2**63 - 1
    with pytest.raises(OverflowError):
        s.add(1)
    with pytest.raises(OverflowError):
        H.StatMerge([s, s])
    assert (s.count, s._sum) == (2**63 - 1, 0)


class DropsCore:
    """A value whose conversion drops the statistic's C++ core in the middle of an operation."""

    def __init__(self, stat):
        self.stat = stat

    def _drop(self):
        del self.stat._core
        return 2.0

    __float__ = _drop

    def __bool__(self):
        self._drop()
        return False


@pytest.mark.parametrize("op", [
    lambda s, v: s.add(v),
    lambda s, v: setattr(s, "max", v),
    lambda s, v: setattr(s, "hist", deque([v])),
    lambda s, v: (setattr(s, "_inited", v), s._addStat(H.Stat())),
], ids=["add", "field", "history", "merge"])
def test_the_core_outlives_code_that_drops_it(op):
    s = H.StatMerge([])
    op(s, DropsCore(s))
    assert not hasattr(s, "count")


def test_state_must_be_a_dict():
    s = H.Stat()
    with pytest.raises(TypeError, match="state must be a dict, not list"):
        s.__setstate__([("count", 1)])
    assert s.count == 0


def test_the_core_is_a_member_beside_the_dictionary():
    import weakref
    s = filled(H.StatMs, 0.001)
    assert "_core" not in vars(s) and weakref.ref(s)() is s
    s.note = 1
    assert vars(s) == {"note": 1}
    other = H.StatMs()
    other._core = s._core
    other.add(0.002)
    assert s.count == 2
    del other._core
    with pytest.raises(AttributeError, match="_core"):
        other.add(0.003)
