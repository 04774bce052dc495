"""The data-tree searches, the base driver's tree cache and the master identity."""

import json

import pytest

import tarnvik.base.Halvix as H
from fake_ifm import FakeIfm, build_tree, data, service, struct
from tarnvik.base import _Kavrel as K

C = K.IfmCommDriver
TREE = build_tree(2)


@pytest.mark.parametrize("sub", ["", "/"])
@pytest.mark.parametrize("ret_data", [False, True])
def test_root_gives_its_members(sub, ret_data):
    assert C._getTreeSub(TREE, sub, ret_data) is TREE["subs"]


@pytest.mark.parametrize("sub", ["iolinkmaster/port[1]", "/iolinkmaster/port[1]", "/iolinkmaster/port[1]/",
                                 ["iolinkmaster", "port[1]"]])
def test_address_forms_find_the_same_node(sub):
    node = C._getTreeSub(TREE, sub, True)
    assert node["identifier"] == "port[1]"
    assert C._getTreeSub(TREE, sub) is node["subs"]


@pytest.mark.parametrize("sub", ["iolinkmaster//port[1]", "/IOLinkMaster/port[1]", "iolinkmaster/port[9]",
                                 "iolinkmaster/port[1]/nothing", "deviceinfo/productcode/getdata/x"])
def test_missing_addresses(sub):
    assert C._getTreeSub(TREE, sub, raiseException=False) is None
    with pytest.raises(H.NotSupportedError) as e:
        C._getTreeSub(TREE, sub, name="Fieldbus Type")
    assert str(e.value) == '"Fieldbus Type" is not supported by this master'
    with pytest.raises(H.NotSupportedError, match="^Not supported by this master$"):
        C._getTreeSub(TREE, sub)


def test_data_point_gives_services_or_itself():
    assert [s["identifier"] for s in C._getTreeSub(TREE, "iotsetup/accessrights")] == ["getdata", "setdata"]
    assert C._getTreeSub(TREE, "iotsetup/accessrights", True)["type"] == "data"


@pytest.mark.parametrize("adr", ["iotsetup/accessrights", "/iotsetup/accessrights/getdata",
                                 "iotsetup/accessrights/setdata"])
def test_value_info_of_an_enum(adr):
    values, kind, valuation = C._getTreeValueInfo(TREE, adr)
    assert values == {0: "IoT only", 1: "IoT + fieldbus", 2: "fieldbus + IoT", 3: "fieldbus only"}
    assert list(values) == [0, 1, 2, 3] and kind == "enum" and "valuelist" in valuation
    assert C._getTreeValueList(TREE, adr) == values and C._getTreeType(TREE, adr) == "enum"


def test_value_info_of_other_nodes():
    assert C._getTreeValueInfo(TREE, "iotsetup/interval", raiseException=False) == (
        None, "number", {"min": 0, "max": 10})
    assert C._getTreeValueInfo(TREE, "iotsetup", raiseException=False) == (None, "structure", None)
    with pytest.raises(TypeError, match="^ifm: cannot get enum list: iotsetup/interval is not an enum$"):
        C._getTreeType(TREE, "iotsetup/interval/getdata")
    # A missing address raises whatever raiseException says; "/getdata" alone is not shortened.
    with pytest.raises(H.NotSupportedError):
        C._getTreeValueInfo(TREE, "nothing", raiseException=False)
    with pytest.raises(H.NotSupportedError):
        C._getTreeValueInfo(TREE, "/getdata", raiseException=False)


@pytest.mark.parametrize("tree, adr, error", [
    ({"subs": [{"type": "data"}]}, "x", KeyError),
    ({"subs": [{"identifier": "x"}]}, "x", KeyError),
    ({"subs": [{"identifier": "x", "type": "data"}]}, "x", KeyError),
    ({"subs": [{"identifier": "x", "type": "data", "format": {}}]}, "x", KeyError),
    ({"subs": [{"identifier": "x", "type": "data", "format": {"type": "enum"}}]}, "x", TypeError),
    ({"subs": [{"identifier": "x", "type": "data", "format": {"type": "enum", "valuation": {}}}]}, "x", KeyError),
    ({"subs": [{"identifier": "x", "type": "data",
                "format": {"type": "enum", "valuation": {"valuelist": {"one": "a"}}}}]}, "x", ValueError),
    ({"subs": [{"identifier": "x", "type": "data",
                "format": {"type": "enum", "valuation": {"valuelist": [1]}}}]}, "x", TypeError),
    ({"subs": 5}, "x", TypeError),
    ({"subs": [5]}, "x", TypeError),
    ([1, 2], "x", H.NotSupportedError),
])
def test_malformed_trees(tree, adr, error):
    with pytest.raises(error):
        C._getTreeValueInfo(tree, adr)


def test_services_listing():
    assert C._getServices(TREE, "devicetag", "getdata") == [
        "/devicetag/applicationtag/getdata", "/devicetag/machinecode/getdata", "/devicetag/tenant/getdata"]
    got = C._getServices(TREE, "devicetag", stripGetSetData=True)
    assert got[:2] == ["/devicetag/applicationtag", "/devicetag/applicationtag"]
    assert C._getServices(TREE, "deviceinfo", stripGetSetData=True, strip="/deviceinfo/")[0] == "productcode"
    assert C._getServices(TREE, "/firmware/reboot") == ["/firmware/reboot"]
    assert C._getServices(TREE, "firmware/reboot") == ["firmware/reboot"]
    everything = C._getServices(TREE)
    assert everything[:2] == ["/gettree", "/getdatamulti"] and all(a.startswith("/") for a in everything)
    assert C._getServices(TREE, "", pre="/x")[0] == "/x/gettree"
    # A trailing "/" does not double the separator.
    assert C._getServices(TREE, "/iotsetup/security/") == ["/iotsetup/security/securitymode/getdata"]
    assert C._getServicesEnd(TREE, "iolinkmaster/port[1]")[:2] == ["mode", "mode"]
    with pytest.raises(H.NotSupportedError, match='"Tags"'):
        C._getServices(TREE, "nothing", name="Tags")


@pytest.mark.parametrize("sub, has", [("iolinkmaster/port[2]", True), ("firmware/reboot", True),
                                      ("iolinkmaster/port[3]", False), ("a//b", False)])
def test_has_service(sub, has):
    assert C._hasService(TREE, sub) is has
    assert C._hasService({"subs": [{"identifier": "e", "subs": []}]}, "e") is False


def test_deep_tree_is_a_clear_error():
    # Deeper than the running interpreter's limit for C code, which 3.12 set apart from the Python one
    # (about ten thousand levels on 3.13): the walk follows the interpreter it runs on.
    node = service("end")
    for i in range(100_000):
        node = struct("n", [node])
    with pytest.raises(RecursionError):
        C._getServices({"subs": [node]})


class Sender:
    def __init__(self, model):
        self.model, self.calls = model, []

    def __call__(self, address, text, stat, auth, noLock, timeout):
        self.calls.append((address, json.loads(text), noLock, timeout))
        return self.model.handle(text)


def test_tree_cache(base):
    model = FakeIfm()
    send = Sender(model)
    tree = base._getTree("A", send, None, noLock=True)
    assert base._getTree("A", send, None) is tree and tree == model.tree
    base._getTree("B", send, None, cid=99)
    assert [(c[0], c[1]["adr"], c[1]["cid"], c[2], c[3]) for c in send.calls] == [
        ("A", "gettree", base._cid, True, 5.0), ("B", "gettree", base._cid, False, 5.0)]
    assert base._getSubscribedPorts("A") == [] and base._getSubscribedPorts("A") is not base._getSubscribedPorts("A")


def test_failed_tree_read_is_not_cached(base):
    model = FakeIfm()
    model.codes["gettree"] = 500
    with pytest.raises(H.RequestException):
        base._getTree("A", model.send, None)
    del model.codes["gettree"]
    assert base._getTree("A", model.send, None) == model.tree


def test_master_info_keys_and_order():
    model = FakeIfm(2)
    info = C._getMasterInfo("COM7", model.tree, None, model.send, None)
    assert list(info) == ["Address", "Product Name", "Product Code", "Serial Number", "Firmware Version",
                          "Bootloader Revision", "Fieldbus Type", "Hardware Revision", "Vendor Name",
                          "Device Family", "Application Tag", "Machine Code", "Tenant"]
    assert info["Address"] == "COM7" and info["Product Name"] == info["Product Code"] == "AL1350"
    assert info["Fieldbus Type"] == "PROFINET"
    assert [r["adr"] for r in model.requests] == ["/getdatamulti", "/getdatamulti"]
    # The write-only tag is not read.
    assert "/devicetag/password" not in model.requests[1]["data"]["datatosend"]


def small_tree(info_leaves, tag_leaves, fieldbus_enum=True):
    fb = data("fieldbustype", "number", valuelist={3: "PROFINET"}) if fieldbus_enum else data("fieldbustype", "x")
    leaves = [fb if n == "fieldbustype" else data(n) for n in info_leaves]
    return {"subs": [struct("deviceinfo", leaves), struct("devicetag", [data(n, set_=True) for n in tag_leaves])]}


def test_master_info_edge_cases():
    model = FakeIfm()
    model.tree = small_tree(["productcode", "serialnumber", "fieldbustype", "productname"], ["applicationtag", "tenant"])
    model.values["/deviceinfo/productname"] = "Name"
    model.values["/devicetag/tenant"] = "t"
    info = C._getMasterInfo("M", model.tree, {"ignored": 1}, model.send, None)
    assert list(info) == ["Address", "Product Name", "Product Code", "Serial Number", "Fieldbus Type",
                          "productname", "Application Tag", "Tenant"]
    model.values["/deviceinfo/fieldbustype"] = 7
    assert C._getMasterInfo("M", model.tree, None, model.send, None)["Fieldbus Type"] == 7
    # A tag of the same key as an identity leaf replaces it in place.
    model.tree = small_tree(["productcode", "serialnumber", "fieldbustype"], ["serialnumber"])
    model.values["/devicetag/serialnumber"] = "tagged"
    info = C._getMasterInfo("M", model.tree, None, model.send, None)
    assert list(info)[3] == "Serial Number" and info["Serial Number"] == "tagged"


@pytest.mark.parametrize("tree, error", [
    (small_tree(["productcode", "serialnumber"], []), KeyError),
    (small_tree(["serialnumber", "fieldbustype"], []), KeyError),
    (small_tree(["productcode", "fieldbustype"], [], fieldbus_enum=False), TypeError),
    ({"subs": [struct("devicetag", [])]}, H.NotSupportedError),
    ({"subs": [struct("deviceinfo", [data("productcode")])]}, H.NotSupportedError),
])
def test_master_info_failures(tree, error):
    model = FakeIfm()
    with pytest.raises(error):
        C._getMasterInfo("M", tree, None, model.send, None)


def test_tag_info():
    model = FakeIfm()
    assert C._getTagInfo("M", model.tree, model.send, None, True) == {
        "applicationtag": "line 4", "machinecode": "M-17", "tenant": ""}


@pytest.mark.parametrize("no_lock", [False, True])
def test_master_info_hands_no_lock_to_both_requests(no_lock):
    model = FakeIfm()
    send = Sender(model)
    C._getMasterInfo("M", model.tree, None, send, None, no_lock)
    assert [(c[1]["adr"], c[1]["cid"], c[2]) for c in send.calls] == [("/getdatamulti", -1, no_lock)] * 2
