import array
import hashlib
import inspect
import sys
import traceback
import types
import xml.etree.ElementTree as ET

import pytest

import tarnvik.base.Halvix as H


FUNCTIONS = [
    ("checkModuleVersion", "(mod, minVersion)"),
    ("equals", "(obj1, obj2)"),
    ("notequals", "(obj1, obj2)"),
    ("toHex", "(arr, pre='0x')"),
    ("toHexDelim", "(arr, delim='')"),
    ("undefIfNone", "(obj)"),
    ("dict_depth", "(d)"),
    ("postUrl", "(url, **kwargs)"),
    ("readUrl", "(url, method='GET', **kwargs)"),
    ("postUrlNoException", "(url, **kwargs)"),
    ("readUrlNoException", "(url, method='GET', **kwargs)"),
    ("format_exception", "(e)"),
    ("is_list", "(obj)"),
    ("is_int_list", "(obj)"),
    ("is_str_list", "(obj)"),
    ("is_list_none", "(obj)"),
    ("matlabConvert", "(args)"),
    ("isMatlabNaming", "(recordFieldNaming)"),
    ("find_line_data", "(lines, name, addLines, prefix, suffix, maxLines=3)"),
    ("filesha256", "(filename, blockSize=1048576)"),
    ("getRootNamespace", "(element)"),
    ("getRootSchema", "(element)"),
    ("getModuleVersions", "(modules)"),
    ("parseMseqCapability", "(mSeqCap, pdIn, pdOut)"),
    ("dictRename", "(adict, old, new)"),
    ("dictRenameCapitals", "(adict)"),
    ("dictReplace", "(adict, old, new, strip=None)"),
    ("_convertToAscii", "(aName)"),
    ("_dictMatlabReplace", "(aDict, index=False, dot=False)"),
    ("_convertMatlabFieldName", "(aName, subIdx=None, index=False, dot=False)"),
]


def test_functions_are_bound_in_order_with_their_signatures():
    names = [n for n in vars(H) if n in dict(FUNCTIONS)]
    assert names == [n for n, _ in FUNCTIONS]
    for name, sig in FUNCTIONS:
        assert str(inspect.signature(getattr(H, name))) == sig


def test_arguments_by_keyword_and_argument_errors():
    assert H.toHex(arr=b"\x01", pre="") == "01"
    assert H.find_line_data(lines=["n", "<a>x</a>"], name="n", addLines=1, prefix="<a>", suffix="</a>") == "x"
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'arr'"):
        H.toHexDelim()
    with pytest.raises(TypeError, match="unexpected keyword argument 'sep'"):
        H.toHexDelim(b"", sep=".")
    with pytest.raises(TypeError, match="takes from 1 to 2 positional arguments but 3 were given"):
        H.toHex(b"", "", "")


# --- hex text ---

@pytest.mark.parametrize("arr, pre, text", [
    (b"\x01\xab", "0x", "0x01AB"),
    (b"", "0x", "0x"),
    ([], "", ""),
    ([5, 255, 4660], "", "05FF1234"),
    (bytearray(b"\x00\x10"), "#", "#0010"),
    ([True, 2**70], "", "01400000000000000000"),
    (array.array("B", [1, 2]), "0x", "0x0102"),
])
def test_to_hex(arr, pre, text):
    assert H.toHex(arr, pre) == text


@pytest.mark.parametrize("arr, delim, text", [
    ([0, 255, 4660], ".", "00.FF.1234"),
    (b"\x01\xab", ".", "01.AB"),
    (b"\x01\xab", "", "01AB"),
    (b"\x01\xab", " ", "01 AB"),
    (b"", ".", ""),
    (b"\x07", ".", "07"),
    (iter([1, 2]), "-", "01-02"),
    ([-1, 3], ",", "-1,03"),
])
def test_to_hex_delim(arr, delim, text):
    assert H.toHexDelim(arr, delim) == text


@pytest.mark.parametrize("arr", [["1"], [1.5], [1, "x"]])
def test_hex_of_unformattable_element_fails(arr):
    with pytest.raises(ValueError):
        H.toHex(arr)
    with pytest.raises(ValueError):
        H.toHexDelim(arr, ".")


def test_hex_text_of_numpy_bytes():
    np = pytest.importorskip("numpy")
    assert H.toHexDelim(np.array([1, 200], dtype=np.uint8), " ") == "01 C8"


# --- small value helpers ---

def test_undef_if_none_keeps_the_very_object():
    for value in (0, False, "", [], 1.5):
        assert H.undefIfNone(value) is value
    assert H.undefIfNone(None) == "undefined"


def test_equals_returns_the_comparison_as_it_comes():
    assert H.equals(1, 1.0) is True
    assert H.notequals("a", "b") is True

    class Elementwise:
        def __eq__(self, other):
            return "eq"

        def __ne__(self, other):
            return "ne"

    assert H.equals(Elementwise(), 1) == "eq"
    assert H.notequals(Elementwise(), 1) == "ne"


@pytest.mark.parametrize("value, depth", [
    ([{"a": {}}], 0),
    ({}, 1),
    ({"a": {}}, 2),
    ({"a": [{"b": {}}]}, 1),
    ({"a": 1, "b": {"c": {"d": 1}}, "e": {}}, 3),
    ("text", 0),
])
def test_dict_depth(value, depth):
    assert H.dict_depth(value) == depth


def nested_dicts(levels):
    d = {}
    for _ in range(levels):
        d = {"x": d}
    return d


def test_dict_depth_beyond_recursion_limit_fails_with_recursion_error():
    # The limit is the running interpreter's for C code: sys.getrecursionlimit() up to 3.11, a limit of its own
    # from 3.12 on. The interpreter's own repr() of the nesting shows where that limit lies.
    levels = sys.getrecursionlimit()
    while True:
        try:
            repr(nested_dicts(levels))
        except RecursionError:
            break
        levels *= 2
    assert H.dict_depth(nested_dicts(levels // 4)) == levels // 4 + 1
    with pytest.raises(RecursionError):
        H.dict_depth(nested_dicts(2 * levels))


# --- list tests ---

class Sub(list):
    pass


@pytest.mark.parametrize("value, expected", [
    ([], True), ((1,), True), ({1}, True), (range(3), True), (memoryview(b"ab"), True),
    (array.array("i", [1]), True), (Sub(), True),
    ("ab", False), (b"ab", False), (bytearray(b"a"), False), ({"a": 1}, False), (frozenset(), False),
    (iter([1]), False), ((x for x in []), False), (None, False), (5, False),
])
def test_is_list(value, expected):
    assert H.is_list(value) is expected
    assert H.is_list_none(value) is (expected or value is None)


def test_is_list_none_accepts_none():
    assert H.is_list_none(None) is True
    assert H.is_list(None) is False


def test_numpy_arrays_count_only_with_numpy(monkeypatch):
    np = pytest.importorskip("numpy")
    assert H.is_list(np.zeros(2)) is True
    monkeypatch.setattr(H, "np", None)
    assert H.is_list(np.zeros(2)) is False


@pytest.mark.parametrize("value, ints, strs", [
    ([1, 2.5, True], True, False),
    ([1, "2"], False, False),
    (["a", "b"], False, True),
    ((), True, True),
    ("ab", False, False),
    ({1: 1}, False, False),
])
def test_element_list_tests(value, ints, strs):
    assert H.is_int_list(value) is ints
    assert H.is_str_list(value) is strs


# --- format_exception ---

def reference(e):
    entries = traceback.format_stack()[:-2]
    entries.extend(traceback.format_tb(sys.exc_info()[2]))
    entries.extend(traceback.format_exception_only(sys.exc_info()[0], sys.exc_info()[1]))
    return ("Traceback (most recent call last):\n" + "".join(entries))[:-1]


def fail():
    raise KeyError("missing")


def handler(formatter):
    try:
        fail()
    except KeyError as e:
        return formatter(e)


def test_format_exception_reads_as_a_full_traceback():
    text, expected = handler(H.format_exception), handler(reference)
    assert text == expected
    lines = text.splitlines()
    assert lines[0] == "Traceback (most recent call last):"
    assert lines[-1] == "KeyError: 'missing'"
    assert not text.endswith("\n")
    assert sum("in handler" in line for line in lines) == 1
    assert "in fail" in text
    assert "in test_format_exception_reads_as_a_full_traceback" in text


# --- find_line_data ---

@pytest.mark.parametrize("lines, args, found", [
    (["Name", "x <b> 12 V </b> y"], ("Name", 1, "<b>", "</b>"), "12 V"),
    (["Name", "x <b> 12 ", "V</b>"], ("Name", 1, "<b>", "</b>"), "12 V"),
    (["Name", "no prefix", "<b>7</b>"], ("Name", 1, "<b>", "</b>"), "7"),
    (["Name", "<b>1</b>"], ("Name", 2, "<b>", "</b>"), None),
    (["Name", "<b>1</b>"], ("Other", 1, "<b>", "</b>"), None),
    (["Name <b>x</b>"], ("Name", 0, "<b>", ""), ""),
    (["a Name", "<b>1</b>", "Name", "<b>2</b>"], ("Name", 1, "<b>", "</b>"), "1"),
    (["a", "Name", "<b> 2 </b>"], ("Name", 1, "<b>", "</b>"), "2"),
    # out of lines: prefix on the last line without its suffix
    (["Name", "<b> 1"], ("Name", 1, "<b>", "</b>"), None),
    # out of lines: name on the last line, no prefix there, addLines 0
    (["x", "Name"], ("Name", 0, "<b>", "</b>"), None),
])
def test_find_line_data(lines, args, found):
    assert H.find_line_data(lines, *args) == found


def test_find_line_data_with_max_lines_zero_only_tests_names():
    class Lines(list):
        read = []

        def __getitem__(self, i):
            self.read.append(i)
            return list.__getitem__(self, i)

    lines = Lines(["Name", "<b>1</b>"])
    assert H.find_line_data(lines, "Name", 0, "<b>", "</b>", 0) is None
    assert lines.read == [0, 1]
    lines.read.clear()
    assert H.find_line_data(lines, "Name", 2, "<b>", "</b>") is None
    assert lines.read == []


def test_find_line_data_suffix_far_away_takes_max_lines_attempts():
    lines = ["Name", "<b>a", "b", "c", "d</b>"]
    # the last line is appended after the third attempt but no longer searched
    assert H.find_line_data(lines, "Name", 1, "<b>", "</b>", 3) is None
    assert H.find_line_data(lines, "Name", 1, "<b>", "</b>", 4) == "abcd"


# --- module versions, file hash, XML roots ---

def module(name, version=None):
    m = types.ModuleType(name)
    if version is not None:
        m.__version__ = version
    return m


@pytest.mark.parametrize("version, minimum", [("1.2", "1.2"), ("1.10", "1.9"), ("2.0.1", "2")])
def test_check_module_version_passes(version, minimum, capsys):
    assert H.checkModuleVersion(module("pkg", version), minimum) is None
    assert capsys.readouterr().out == ""


def test_check_module_version_too_low_prints_and_fails(capsys):
    with pytest.raises(RuntimeError) as info:
        H.checkModuleVersion(module("pkg", "1.9"), "1.10")
    message = "Minimum required pkg version is 1.10. Found: 1.9"
    assert str(info.value) == message
    assert capsys.readouterr().out == message + "\n"


def test_check_module_version_errors(capsys):
    with pytest.raises(AttributeError):
        H.checkModuleVersion(module("pkg"), "1.0")
    with pytest.raises(Exception, match="Invalid version"):
        H.checkModuleVersion(module("pkg", "not a version"), "1.0")
    assert capsys.readouterr().out == ""


def test_module_versions_report():
    import pytest as pt
    assert H.getModuleVersions([]) == ""
    assert H.getModuleVersions([None, "", None]) == ""
    report = H.getModuleVersions([module("fake", "3.1"), "pytest", "no-such-distribution-xyz",
                                  module("no_such_dist_xyz"), None, module("pytest")])
    assert report == ("fake = 3.1\n"
                      f"pytest = {pt.__version__}\n"
                      "no_such_dist_xyz = unknown\n"
                      f"pytest = {pt.__version__}\n")
    with pytest.raises(AttributeError):
        H.getModuleVersions([object()])


@pytest.mark.parametrize("content", [b"", b"abc", bytes(range(256)) * 50])
@pytest.mark.parametrize("block", [1, 7, 1048576])
def test_filesha256(tmp_path, content, block):
    path = tmp_path / "f.bin"
    path.write_bytes(content)
    digest = H.filesha256(str(path), block)
    assert digest == hashlib.sha256(content).digest()
    assert len(digest) == 32
    assert H.filesha256(filename=path) == digest


def test_filesha256_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        H.filesha256(str(tmp_path / "none"))


XSI = "http://www.w3.org/2001/XMLSchema-instance"


@pytest.mark.parametrize("xml, namespace, schema", [
    ("<root/>", "", ""),
    ('<r:root xmlns:r="urn:a"/>', "{urn:a}", ""),
    (f'<root xmlns="urn:b" xmlns:xsi="{XSI}" xsi:schemaLocation="urn:b b.xsd"/>', "{urn:b}", "{%s}" % XSI),
    ('<root schemaLocation="x.xsd"/>', "", ""),
    (f'<root xmlns:xsi="{XSI}" a="1" xsi:other="2" xsi:schemaLocation="x"/>', "", "{%s}" % XSI),
])
def test_xml_root_helpers(xml, namespace, schema):
    root = ET.fromstring(xml)
    assert H.getRootNamespace(root) == namespace
    assert H.getRootSchema(root) == schema


def test_namespace_part_follows_the_pattern():
    element = types.SimpleNamespace(tag="{a}b}c", attrib={})
    assert H.getRootNamespace(element) == "{a}b}"
    element.tag = "{a\n}b"
    assert H.getRootNamespace(element) == ""
    element.tag = "x{a}"
    assert H.getRootNamespace(element) == ""
    with pytest.raises(AttributeError):
        H.getRootNamespace(object())


# --- M-sequence capability ---

def test_mseq_capability_examples():
    assert H.parseMseqCapability(0x01, 2, 0) == {
        "IsduSupport": True,
        "Operate": {"type": "TYPE_2_2", "IsduByteLength": 1},
        "Preoperate": {"type": "TYPE_0", "IsduByteLength": 1, "MinRecoveryBitTime": 100},
    }
    r = H.parseMseqCapability(mSeqCap=0x30, pdIn=4, pdOut=4)
    assert list(r) == ["IsduSupport", "Operate", "Preoperate"]
    assert list(r["Preoperate"]) == ["type", "IsduByteLength", "MinRecoveryBitTime"]
    assert r == {
        "IsduSupport": False,
        "Operate": {"type": "TYPE_1_1/1_2", "IsduByteLength": 2},
        "Preoperate": {"type": "TYPE_1_V", "IsduByteLength": 32, "MinRecoveryBitTime": 550},
    }


@pytest.mark.parametrize("pdIn, pdOut, kind", [
    (1, 0, "TYPE_2_1"), (2, 0, "TYPE_2_2"), (0, 1, "TYPE_2_3"), (0, 2, "TYPE_2_4"), (1, 1, "TYPE_2_5"),
    (1, 2, "TYPE_2_6"), (2, 1, "TYPE_2_6"), (2, 2, "TYPE_2_7"), (3, 0, "TYPE_1_1/1_2"), (0, 3, "TYPE_1_1/1_2"),
])
def test_mseq_operate_type(pdIn, pdOut, kind):
    operate = H.parseMseqCapability(0, pdIn, pdOut)["Operate"]
    assert operate == {"type": kind, "IsduByteLength": 2 if kind == "TYPE_1_1/1_2" else 1}


@pytest.mark.parametrize("code, row", [
    (0, ("TYPE_0", 1, 100)), (1, ("TYPE_1_2", 2, 100)), (2, ("TYPE_1_V", 8, 210)), (3, ("TYPE_1_V", 32, 550)),
])
def test_mseq_preoperate_rows_and_unread_bits(code, row):
    for high in (0, 0x40, 0x80, 0xC0, 0x100):
        p = H.parseMseqCapability(high | code << 4, 1, 1)["Preoperate"]
        assert (p["type"], p["IsduByteLength"], p["MinRecoveryBitTime"]) == row


@pytest.mark.parametrize("code, operate", [
    (0, ("TYPE_0", 1)), (1, ("TYPE_1_2", 2)), (6, ("TYPE_1_V", 8)), (7, ("TYPE_1_V", 32)), (3, (None, 0)),
])
def test_mseq_operate_without_process_data(code, operate):
    r = H.parseMseqCapability(code << 1, 0, 0)["Operate"]
    assert (r["type"], r["IsduByteLength"]) == operate


def test_mseq_argument_errors():
    with pytest.raises(TypeError):
        H.parseMseqCapability("1", 0, 0)
    with pytest.raises(TypeError):
        H.parseMseqCapability(1, None, 0)
    with pytest.raises(TypeError):
        H.parseMseqCapability(1, 0)
