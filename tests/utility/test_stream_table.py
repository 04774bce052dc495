import datetime

import prettytable
import pytest

import tarnvik.base.Halvix as H

T = H.ProcessDataStreamTable


def test_is_a_text_table():
    t = T(["time", "PD (bytes)"])
    assert isinstance(t, prettytable.PrettyTable)
    t.add_row(["12:00", b"\x01\x02"])
    assert "PD (bytes)" in t.get_string()


def test_raw_stream():
    t = T(["time", "PD (bytes)"])
    t.add_row(["a", b"\x01"])
    t.add_row(["b", b"\x02"])
    assert (t.types, t.names, t.isRaw, t.isDict) == (["bytes"], ["PD"], True, False)
    assert t.headerNames == ["time", "PD (bytes)"]
    assert t.values == [b"\x01", b"\x02"]


def test_single_value_of_another_type():
    t = T(["time", "temp (float)"])
    assert (t.isRaw, t.isDict) == (False, False)


def test_record_stream():
    t = T(["time", "a (T1)", "b (T2)"])
    t.add_row(["t", 1, 2])
    assert (t.isDict, t.isRaw) == (True, False)
    assert t.values == [{"a": 1, "b": 2}]


@pytest.mark.parametrize("column, name, type_", [
    ("a (b) (c)", "a (b)", "c"),
    ("x (y(z))", "x", "z)"),
    ("speed (int) trailing", "speed", "int"),
    ("Wert (°C)", "Wert", "°C"),
])
def test_column_names(column, name, type_):
    t = T(["time", column])
    assert (t.names, t.types) == ([name], [type_])


@pytest.mark.parametrize("column", ["temperature", "a(b)"])
def test_bad_column_names_fail(column):
    with pytest.raises(ValueError):
        T(["time", column])


def test_types_and_names_are_the_fields_themselves():
    t = T(["time", "a (x)"])
    assert t.types is t._types and t.names is t._names


def test_empty_table():
    t = T(["time", "PD (bytes)"])
    assert t.datetimes == t.times == t.timesStr == t.values == []
    assert t.count == len(t) == 0


def test_time_stamps():
    dt = datetime.datetime(2024, 5, 6, 7, 8, 9, 120)
    whole = datetime.datetime(2024, 5, 6, 7, 8, 9)
    tod = datetime.time(1, 2, 3)
    t = T(["time", "PD (bytes)"])
    for stamp in (dt, whole, tod, "text"):
        t.add_row([stamp, b""])
    assert t.datetimes == [dt, whole, tod, "text"]
    assert t.times == [dt.time(), whole.time(), tod, "text"]
    assert t.timesStr == ["2024-05-06 07:08:09.000120", "2024-05-06 07:08:09", "01:02:03", "text"]


def test_properties_follow_new_rows():
    t = T(["time", "PD (bytes)"])
    assert t.values == [] and t.times == []
    t.add_row(["x", b"\x09"])
    assert t.values == [b"\x09"] and t.times == ["x"] and len(t) == t.count == 1


def test_no_value_columns():
    t = T(["time"])
    t.add_row(["x"])
    with pytest.raises(IndexError):
        t.isRaw
    with pytest.raises(IndexError):
        t.values


@pytest.mark.parametrize("prop", ["types", "names", "isRaw", "isDict", "headerNames", "datetimes", "times",
                                  "timesStr", "count", "values"])
def test_properties_are_read_only(prop):
    t = T(["time", "PD (bytes)"])
    with pytest.raises(AttributeError):
        setattr(t, prop, 1)


@pytest.mark.parametrize("column", ["a (b)", "a ((b))", "a (b) c (d", "a (b\n(c))", "a\n (b)", "a (b)\nc (d)",
                                    " (x)", "() (y)", "a ()", "a ( )", "a) (b", "a (b)) c)", "n (é) (ü)"])
def test_column_names_follow_the_regular_expressions(column):
    import re
    t = re.match(r".*\((.*)\)", column)
    n = re.match(r"(.*) \(.*\)", column)
    if t is None or n is None:
        with pytest.raises(ValueError):
            T(["time", column])
    else:
        table = T(["time", column])
        assert (table.types, table.names) == ([t.group(1)], [n.group(1)])
