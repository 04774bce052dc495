import copy

import pytest

import tarnvik.base.Halvix as H
from host_api import DRIVER_NAMES, device_class

DRIVERS = [device_class(n) for n in DRIVER_NAMES]
SIM = [DRIVERS[0]]


def test_valid_names_follow_the_driver_list():
    opts = H.DriverOptions(DRIVERS)
    assert isinstance(opts, dict)
    assert opts.getValidNames() == tuple(["general"] + DRIVER_NAMES)
    assert opts._lowerNames == tuple(n.lower() for n in opts.getValidNames())
    assert H.DriverOptions([]).getValidNames() == ("general",)


@pytest.mark.parametrize("given, canonical", [
    ("general", "general"), ("GENERAL", "general"), ("General", "general"),
    ("sim", "Sim"), ("SIM", "Sim"), ("TMG_IP", "TMG-IP"), ("tmg_ip", "TMG-IP"), ("tmg-ip", "TMG-IP"),
    ("NUBIX_BLE", "nubix-BLE"),
])
def test_name_resolution(given, canonical):
    opts = H.DriverOptions(DRIVERS)
    assert opts._getName(given) == canonical
    opts[given] = {"k": given}
    assert dict(opts) == {canonical: {"k": given}}


@pytest.mark.parametrize("drivers, name, valid", [
    (SIM, "sim2", "('general', 'Sim')"),
    ([], "x", "('general',)"),
    (DRIVERS, "tmg-ip ", None),
])
def test_invalid_names(drivers, name, valid):
    opts = H.DriverOptions(drivers)
    with pytest.raises(ValueError) as info:
        opts[name]
    assert str(info.value).startswith("Invalid driver options name: '%s'. Valid names are: " % name)
    if valid:
        assert str(info.value).endswith(valid)
    assert dict(opts) == {}


def test_reading_creates_the_section_and_returns_it():
    opts = H.DriverOptions(SIM)
    assert opts.get("Sim") is None and "Sim" not in opts
    section = opts["SIM"]
    section["noZeroInit"] = True
    assert opts["sim"] is section and dict(opts) == {"Sim": {"noZeroInit": True}}
    opts["sim"] = {}
    assert "sim" not in opts and "Sim" in opts


@pytest.mark.parametrize("key, value, error", [
    ("Sim", [], TypeError), ("Sim", "text", TypeError), ("Sim", None, TypeError), ("nope", 5, ValueError),
])
def test_refused_writes_leave_the_store(key, value, error):
    opts = H.DriverOptions(SIM, {"Sim": {"a": 1}})
    with pytest.raises(error):
        opts[key] = value
    assert dict(opts) == {"Sim": {"a": 1}}


def test_type_error_text():
    with pytest.raises(TypeError, match="^Invalid type. Driver options have to be dictionaries$"):
        H.DriverOptions._checkOptions([])


@pytest.mark.parametrize("initial, error", [
    ({"Sim": {}, "bad": {}}, ValueError),
    ({"general": {}, "Sim": 3}, TypeError),
    (None, TypeError),
])
def test_refused_initial_options(initial, error):
    with pytest.raises(error):
        H.DriverOptions(SIM, initial)


def test_two_initial_arguments_are_a_type_error():
    with pytest.raises(TypeError):
        H.DriverOptions(SIM, {}, {})


def test_later_section_of_the_same_name_stays():
    opts = H.DriverOptions(SIM, {"sim": {"a": 1}, "Sim": {"b": 2}})
    assert dict(opts) == {"Sim": {"b": 2}}


def test_reset_brings_back_the_initial_content():
    opts = H.DriverOptions(DRIVERS, {"general": {"timeout": 1}, "TMG-IP": {"x": 1}})
    opts["general"]["timeout"] = 5
    del opts["TMG-IP"]
    opts["Sim"] = {}
    opts.reset()
    assert dict(opts) == {"general": {"timeout": 1}, "TMG-IP": {"x": 1}}
    opts["general"]["timeout"] = 7
    opts.reset()
    assert opts["general"] == {"timeout": 1}
    empty = H.DriverOptions(SIM)
    empty["Sim"] = {"a": 1}
    empty.reset()
    assert dict(empty) == {}


def test_copy_is_deep_and_independent():
    opts = H.DriverOptions(DRIVERS, {"Sim": {"nested": {"a": [1]}}})
    dup = opts.copy()
    assert type(dup) is H.DriverOptions and dup == opts
    assert dup.getValidNames() == opts.getValidNames()
    dup["Sim"]["nested"]["a"].append(2)
    assert opts["Sim"]["nested"]["a"] == [1]
    opts["general"] = {"g": 1}
    assert "general" not in dup
    dup["Sim"] = {}
    dup.reset()
    assert dup == {"Sim": {"nested": {"a": [1]}}}
    assert copy.deepcopy(opts) == opts


def test_repeated_family_name():
    opts = H.DriverOptions([DRIVERS[0], DRIVERS[0]])
    assert opts.getValidNames() == ("general", "Sim", "Sim")
    opts["SIM"] = {"a": 1}
    assert list(opts) == ["Sim"]


def test_driver_without_family_fails_construction():
    class Abstract:
        @classmethod
        def driverName(cls):
            raise H.NotImplementedAbstract()
    with pytest.raises(H.NotImplementedAbstract):
        H.DriverOptions([Abstract])


def test_invalid_name_that_is_no_valid_utf8_is_a_value_error():
    with pytest.raises(ValueError) as info:
        H.DriverOptions(SIM)["sim\udc80"]
    assert str(info.value) == "Invalid driver options name: 'sim\udc80'. Valid names are: ('general', 'Sim')"


def test_sections_are_stored_through_the_indexed_write():
    class Watched(H.DriverOptions):
        def __init__(self, *args):
            self.written = []
            super().__init__(*args)

        def __setitem__(self, key, value):
            self.written.append(key)
            super().__setitem__(key, value)

    opts = Watched(SIM, {"sim": {"a": 1}})
    assert opts.written == ["Sim"]
    opts["general"]
    opts.reset()
    assert opts.written == ["Sim", "general", "Sim"]


def test_a_name_that_empties_the_options_while_read():
    sections = {}

    class Name(str):
        def lower(self):
            sections.clear()
            return "nope"

    sections[Name("sim")] = {"a": 1}
    with pytest.raises(ValueError, match=r"^Invalid driver options name: 'sim'\."):
        H.DriverOptions(SIM, sections)
