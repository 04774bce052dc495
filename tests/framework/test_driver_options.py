import pytest

from tarnvik.base import _KavrelBase as K

H = K.Halvix
B = K.IoddBaseDriver


class Drv:
    @staticmethod
    def driverName():
        return "TMG-IP"


@pytest.mark.parametrize("stores, drvs, expected", [
    ({"general": {"x": 1}, "TMG-IP": {"x": 2}}, "TMG-IP", {"x": 2}),
    ([{"general": {"x": 1}, "TMG-IP": {"x": 2}}, {"general": {"x": 3}}], "TMG-IP", {"x": 3}),
    ({"TMG-IP": {"x": 1, "y": 1}, "tmg-ip": {"x": 2}}, ["TMG-IP"], {"x": 2, "y": 1}),
    ({"Tmg-Ip": {"x": 1}}, "TMG-IP", {}),
    ([None, {}, {"general": {"a": 1}}], Drv, {"a": 1}),
    ([], "TMG-IP", {}),
    ({"general": {"a": 1}}, [], {}),
    ({"general": {"o": 0}, "A": {"o": 1}}, ["A", "B"], {"o": 0}),
    ({"general": {"o": 0}, "A": {"o": 1}}, ["B", "A"], {"o": 1}),
    ({"TMG-IP": {"t": 5}}, Drv(), {"t": 5}),
])
def test_get_driver_options(stores, drvs, expected):
    assert B.getDriverOptions(stores, drvs) == expected


@pytest.mark.parametrize("stores", [
    ({"general": {"x": 1}}, {"general": {"x": 2}}),
    "general",
    [[1, 2]],
    [{"general": {"x": 1}}, ["general"]],
    {"general": [("x", 1)]},
    {"general": "ab"},
    [{"TMG-IP": 5}],
])
def test_a_store_or_section_that_is_no_mapping_fails(stores):
    with pytest.raises(TypeError, match="is not a mapping"):
        B.getDriverOptions(stores, "TMG-IP")


def test_a_mapping_that_is_no_dict_is_a_store():
    class Store:
        def __init__(self, d):
            self.d = d

        def keys(self):
            return self.d.keys()

        def __contains__(self, key):
            return key in self.d

        def __getitem__(self, key):
            return self.d[key]

    assert B.getDriverOptions(Store({"general": Store({"x": 1})}), "TMG-IP") == {"x": 1}


def test_merged_values_are_shared_not_copied():
    value = [1]
    result = B.getDriverOptions({"general": {"v": value}}, "X")
    assert result["v"] is value


def test_get_options_uses_the_drivers_name():
    class D(B):
        @staticmethod
        def driverName():
            return "Sim"

    assert D().getOptions([{"general": {"a": 1}, "Sim": {"b": 2}, "sim": {"b": 3}}]) == {"a": 1, "b": 3}


def test_driver_options_store_is_read_by_its_stored_keys():
    store = H.DriverOptions([Drv])
    store["general"]["timeout"] = 1
    store["TMG-IP"]["timeout"] = 2
    assert B.getDriverOptions(store, "TMG-IP") == {"timeout": 2}
    assert B.getDriverOptions(store, "OTHER") == {"timeout": 1}


def test_update_driver_options_on_plain_stores():
    section = {"a": 1}
    store = {"tmg-ip": section}
    B.updateDriverOptions(store, "TMG-IP", {"b": 2})
    assert store == {"tmg-ip": {"a": 1, "b": 2}} and store["tmg-ip"] is section
    store = {}
    B.updateDriverOptions(store, Drv, {"b": 2})
    assert store == {"TMG-IP": {"b": 2}}
    store = {"TMG-IP": {"a": 0}, "tmg-ip": {"a": 1}}
    B.updateDriverOptions(store, "TMG-IP", {"a": 5})
    assert store == {"TMG-IP": {"a": 5}, "tmg-ip": {"a": 1}}


def test_update_driver_options_on_a_driver_options_store():
    store = H.DriverOptions([Drv])
    B.updateDriverOptions(store, "tmg_ip", {"t": 1})
    assert store["TMG-IP"] == {"t": 1}
    with pytest.raises(ValueError, match="Invalid driver options name"):
        B.updateDriverOptions(store, "nope", {"t": 1})


def test_options_copy():
    assert B.optionsCopy(None, timeout=2) == {"timeout": 2}
    src = {"timeout": 1, "other": [1]}
    out = B.optionsCopy(src, timeout=2)
    assert out == {"timeout": 2, "other": [1]} and out["other"] is src["other"]
    assert src == {"timeout": 1, "other": [1]}
    assert B.optionsCopy(options={}) == {}


TABLE = {1: "Operate", 2: "Preoperate"}


@pytest.mark.parametrize("table, value, expected", [
    (TABLE, "operate", 1), (TABLE, "PREOP", 2), (TABLE, 2, 2), ({1: "Preoperate", 2: "Operate"}, "operate", 2),
    ({7: "Only"}, "", 7), ({"a": "Alpha"}, "ALPHA", "a"), ({0: "Off", 3: "Three"}, "of", 0),
])
def test_get_set_value(table, value, expected):
    assert B._getSetValue(table, value) == expected


@pytest.mark.parametrize("table, value, exc, message", [
    (TABLE, "oper", "DriverException", "Value not unique: 'oper'"),
    ({0: "Off", 1: "On"}, "O", "DriverException", "Value not unique: 'O'"),
    (TABLE, "", "DriverException", "Value not unique: ''"),
    (TABLE, "xyz", ValueError, "Value not found: 'xyz'"),
    (TABLE, 5, ValueError, "Value not found: '5'"),
])
def test_get_set_value_failures(table, value, exc, message):
    exc = getattr(H, exc) if isinstance(exc, str) else exc
    with pytest.raises(exc) as ei:
        B._getSetValue(table, value)
    msg = ei.value.message if hasattr(ei.value, "message") else str(ei.value)
    assert msg == message


def test_get_set_value_listing(capsys):
    assert B._getSetValue(TABLE, "?", True) == "1: Operate\n2: Preoperate"
    assert B._getSetValue({}, getStr=True) == ""
    assert B._getSetValue(TABLE) is None
    assert capsys.readouterr().out == "1: Operate\n2: Preoperate\n"


def test_lists_changed_while_walked():
    drivers, stores = [], [{"general": {"g": 1}}, {"TMG-IP": {"t": 2}}]

    class Rewriting:
        def driverName(self):
            drivers[:] = ["other"] * len(drivers)
            stores[:] = [{}] * len(stores)
            return "TMG-IP"

    drivers += [Rewriting(), "TMG-IP"]
    assert B.getDriverOptions(stores, drivers) == {"g": 1, "t": 2}
