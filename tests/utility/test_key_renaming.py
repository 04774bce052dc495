import array

import pytest

import tarnvik.base.Halvix as H


def test_dict_rename_first_position_and_later_value_wins():
    d = {"a": 1, "b": 2, "c": 3, "x": 4}
    r = H.dictRename(d, ["a", "b", "a", "c"], ["A", "N", "Z", "N"])
    assert list(r.items()) == [("A", 1), ("N", 3), ("x", 4)]
    assert d == {"a": 1, "b": 2, "c": 3, "x": 4}


def test_dict_rename_errors():
    with pytest.raises(IndexError):
        H.dictRename({"a": 1, "b": 2}, ("a", "b"), ("A",))
    with pytest.raises(AttributeError):
        H.dictRename(None, [], [])


def test_dict_rename_keeps_value_objects():
    value = [1]
    assert H.dictRename({"k": value}, (), ())["k"] is value


@pytest.mark.parametrize("key, new", [
    ("abcdEfgHij", "Abcd Efg Hij"), ("serialNumber", "Serial Number"), ("vendorID", "Vendor ID"),
    ("HWRevision", "HW Revision"), ("abcDEF", "Abc DE F"), ("aB", "AB"), ("a", "A"), ("äbcÖd", "ÄbcÖd"),
    ("x\nY", "X\nY"), ("ßa", "SSa"),
])
def test_dict_rename_capitals(key, new):
    assert H.dictRenameCapitals({key: 1}) == {new: 1}


def test_dict_rename_capitals_order_and_errors():
    assert list(H.dictRenameCapitals({"abcDEF": 1, "aB": 2}).items()) == [("Abc DE F", 1), ("AB", 2)]
    with pytest.raises(IndexError):
        H.dictRenameCapitals({"": 1})
    with pytest.raises(TypeError):
        H.dictRenameCapitals({5: 1})


@pytest.mark.parametrize("key, old, new, strip, result", [
    ("/a/b/", "/", "_", "/", "a_b"),
    ("/a/b/", "/", "_", None, "_a_b_"),
    ("/a/b/", "/", "_", "", "_a_b_"),
    ("abc", "x", "y", None, "abc"),
    ("aaa", "aa", "b", None, "ba"),
])
def test_dict_replace(key, old, new, strip, result):
    assert H.dictReplace({key: 1}, old, new, strip) == {result: 1}


def test_dict_replace_non_text_key_fails():
    with pytest.raises(AttributeError):
        H.dictReplace({1: 1}, "a", "b")


def test_matlab_convert_list_in_place():
    nested = [3.5, 4]
    args = [1.0, 2, "t", nested]
    r = H.matlabConvert(args)
    assert r == (1, 2, "t", [3, 4]) and type(r) is tuple
    assert type(r[0]) is int and r[3] is nested
    assert args[0] == 1 and type(args[0]) is int


def test_matlab_convert_tuples():
    t = (1, 2)
    assert H.matlabConvert(t) is t
    t = (2.9,)
    r = H.matlabConvert(t)
    assert r == (2,) and type(r[0]) is int and t == (2.9,)
    assert H.matlabConvert((-2.7, True)) == (-2, True)
    assert H.matlabConvert((True,))[0] is True


def test_matlab_convert_standard_array_becomes_list():
    r = H.matlabConvert((array.array("d", [1.5, 2.0]), array.array("i", [3])))
    assert r == ([1, 2], [3])
    assert all(type(v) is int for v in r[0])


def test_matlab_convert_other_nested_sequences():
    r = H.matlabConvert([(1.5, 2), (3, 4), {"a": 1.5}])
    assert r == ([1, 2], (3, 4), {"a": 1.5})


@pytest.mark.parametrize("bad, error", [(float("nan"), ValueError), (float("inf"), OverflowError)])
def test_matlab_convert_failure_keeps_earlier_conversions(bad, error):
    args = [1.5, bad]
    with pytest.raises(error):
        H.matlabConvert(args)
    assert args[0] == 1


@pytest.mark.parametrize("naming, matlab", [
    ("original", False), ("Original", False), ("matlab", True), ("MATLAB", True), ("Matlab", True),
])
def test_is_matlab_naming(naming, matlab):
    assert H.isMatlabNaming(naming) is matlab


def test_is_matlab_naming_rejects_other_names():
    with pytest.raises(H.VarneloException) as info:
        H.isMatlabNaming("Python")
    assert info.value.message == "Invalid record field naming: Python"
    assert info.value.code == -1
    with pytest.raises(AttributeError):
        H.isMatlabNaming(None)


def test_convert_to_ascii():
    assert H._convertToAscii("äöüÄÖÜßéèáàç") == "aeoeueAeOeUesseeaaç"
    with pytest.raises(AttributeError):
        H._convertToAscii(5)


@pytest.mark.parametrize("name, index, dot, result", [
    ("Vendor Name", False, False, "Vendor_Name"),
    ("Temperatur (°C)", False, False, "Temperatur_C"),
    ("Durchfluss [l/min]", False, False, "Durchfluss_l_min"),
    ("Ölstand", False, False, "Oelstand"),
    ("Größe", False, False, "Groesse"),
    ("Café à", False, False, "Cafe_a"),
    ("__a__", False, False, "a"),
    (12, True, False, "index_12"),
    (12, False, False, "subIdx_12"),
    ((16, 3), True, False, "index_16_3"),
    ((16, 3), False, False, "index_16_3"),
    (("Temp", "C"), False, False, "Temp_C"),
    ("x.y", False, False, "x_y"),
    ("x.y", False, True, "x.y"),
    ("1.5", False, True, "1.5"),
    ("0x10", False, False, "0x10"),
    ("漢字", False, False, ""),
    ("a\\b", False, False, "a_b"),
    ("007", False, False, "subIdx_007"),
    ((1, 2, 3), False, False, "1_2_3"),
])
def test_convert_matlab_field_name(name, index, dot, result):
    assert H._convertMatlabFieldName(name, None, index, dot) == result
    assert H._convertMatlabFieldName(name, subIdx=5, index=index, dot=dot) == result


def test_dict_matlab_replace():
    inner = {"ID 1": 1}
    items = [1.5]
    d = {"Vendor Name": inner, 7: items, "a b": 3, "a-b": 4, "漢": 5}
    r = H._dictMatlabReplace(d, index=True)
    assert list(r.items()) == [("Vendor_Name", {"ID_1": 1}), ("index_7", items), ("a_b", 4), ("", 5)]
    assert r["index_7"] is items
    assert d["Vendor Name"] is inner and inner == {"ID 1": 1}
    assert H._dictMatlabReplace({"x.y": {"1": 0}}, False, True) == {"x.y": {"subIdx_1": 0}}
    with pytest.raises(AttributeError):
        H._dictMatlabReplace(None)


def test_matlab_convert_failure_inside_standard_array_keeps_the_new_list():
    args = [1.5, array.array("d", [2.5, float("inf"), 3.5])]
    with pytest.raises(OverflowError):
        H.matlabConvert(args)
    assert args[0] == 1
    assert type(args[1]) is list and args[1][0] == 2 and type(args[1][0]) is int
    assert args[1][1] == float("inf") and args[1][2] == 3.5
