"""The marker search of the Balluff web pages: results, failures and seeded random pages."""
import random

import pytest

PAGE = ["<tr><td>Order Code:</td>", "<td> BNI0085 </td></tr>", 'var productName = "";', "<td>Name:</td>",
        "<td>two", " lines</td>", "<td>x</t", "d>"]


def driver_exception(K):
    return K.Halvix.DriverException


@pytest.mark.parametrize("name, add, prefix, suffix, max_lines, value", [
    (">Order Code:<", 1, ">", "</td>", 3, "BNI0085"),
    ("var productName = ", 0, '"', '"', 3, ""),
    (">Name:<", 1, ">", "</td>", 3, "two lines"),
    (">Name:<", 1, ">", "</td>", 1, None),  # one search only: the suffix is on the next line
    ("<td>x<", 0, ">", "</td>", 3, "x"),  # a suffix cut by the line end
    ("Order", 0, "", "", 3, ""),
    ("x</t", 1, "d", "<", 3, None),  # needs a line past the end
    ("Order", 9, ">", "<", 3, None),
    ("Order", 0, "<", "/", 0, None),
])
def test_find_line_data(K, name, add, prefix, suffix, max_lines, value):
    find = K.BalluffMasterDriver._findLineData
    if value is not None:
        assert find(PAGE, name, add, prefix, suffix, max_lines) == value
    else:
        with pytest.raises(driver_exception(K)) as e:
            find(PAGE, name, add, prefix, suffix, max_lines)
        assert str(e.value) == 'Identifier "%s" not found' % name


def test_default_line_limit_and_text_without_utf8(K):
    lines = ["n", "a", "b", "c", "p=\ud800 v", "\udfff;"]
    with pytest.raises(driver_exception(K)):
        K.BalluffMasterDriver._findLineData(lines, "n", 1, "p=", ";")
    assert K.BalluffMasterDriver._findLineData(lines, "n", 1, "p=", ";", 4) == "\ud800 v\udfff"
    with pytest.raises(driver_exception(K), match='^Identifier "\ud800" not found$'):
        K.BalluffMasterDriver._findLineData(lines, "\ud800", 0, "q", ";")


@pytest.mark.parametrize("args, error", [
    (([1], "n", 0, "", ""), TypeError),
    (("n", 5, 0, "", ""), TypeError),
    ((["n"], "n", 1.0, "", ""), TypeError),
    ((["n"], "n", -1, "", ""), ValueError),
    ((["n"], "n", 0, b"", ""), TypeError),
    ((["n"], "n", 0, "", "", None), TypeError),
    ((["n"], "n", 2 ** 70, "", ""), ValueError),
    ((None, "n", 0, "", ""), TypeError),
])
def test_hostile_arguments(K, args, error):
    with pytest.raises(error):
        K.BalluffMasterDriver._findLineData(*args)


def test_any_sequence_of_lines(K):
    assert K.BalluffMasterDriver._findLineData(("a", "b=1;"), "a", 1, "=", ";") == "1"
    assert K.BalluffMasterDriver._findLineData("ab", "a", 1, "b", "") == ""


ALPHABET = ["a", "b", "=", ";", '"', ">", "<", " ", "\t", "\u3000", "\x85", "\u200b", "\u00e4", "\U0001f600",
            "\ud800", "\udc00", "\r"]


def text(rng, most):
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randrange(most + 1)))


def test_seeded_random_pages_match_the_utility_search(K):
    """Same results as the utility module's find_line_data, whose running out of lines also means not found."""
    rng = random.Random(20240314)
    find = K.BalluffMasterDriver._findLineData
    for _ in range(4000):
        lines = [text(rng, 8) for _ in range(rng.randrange(8))]
        args = (lines, text(rng, 2), rng.randrange(4), text(rng, 2), text(rng, 2), rng.randrange(5))
        want = K.Halvix.find_line_data(*args)
        try:
            got = find(*args)
        except driver_exception(K):
            got = None
        assert got == want, args
