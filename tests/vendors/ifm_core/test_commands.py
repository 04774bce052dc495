"""The ifm master command set and its data-tree browser, on a master core over the protocol model."""

import pytest

import tarnvik.base.Halvix as H


@pytest.fixture
def cmd(master):
    return master.commands


def test_command_names(cmd):
    assert cmd.getNames() == tuple(sorted(cmd.getNames()))
    assert "discoveryBlink" in cmd.getNames() and "configNames" in cmd.getNames()
    assert "_rawGetTree" not in cmd.getNames() and cmd.has("helpTree")


def test_status(cmd, model):
    assert cmd.getStatus() == {"temperature": 38, "voltage": 23900, "supervisionstatus": "ok", "current_total": 310}
    assert model.adrs() == ["gettree", "/getdatamulti"]


@pytest.mark.parametrize("call, name", [
    (lambda c: c.getStatus(), "Status"),
    (lambda c: c.getPortPowerControl(), "Port Power Control"),
    (lambda c: c.getAccessRights(), "Access Rights"),
    (lambda c: c.setAccessRights(), "Access Rights"),
    (lambda c: c.getFieldbusSetup(), "fieldbussetup"),
])
def test_missing_nodes_send_nothing_but_the_tree(model, make_master, call, name):
    keep = {"deviceinfo", "devicetag"}
    model.tree = {"subs": [s for s in model.tree["subs"] if s["identifier"] in keep]}
    cmd = make_master(model).commands
    with pytest.raises(H.NotSupportedError) as e:
        call(cmd)
    assert f'"{name}"' in str(e.value)
    assert model.adrs() == ["gettree"]


def test_access_rights(cmd, model, capsys):
    assert cmd.getAccessRights() == "IoT + fieldbus"
    assert cmd.setAccessRights("FIELDBUS only") is None and model.values["/iotsetup/accessrights"] == 3
    assert cmd.setAccessRights() is None
    assert capsys.readouterr().out.startswith("Access Rights\n  value 0 : IoT only\n")
    model.codes["iotsetup/accessrights/setdata"] = 230
    assert cmd.setAccessRights(0) == "OK but needs reboot (230)"
    with pytest.raises(ValueError, match="Value not found"):
        cmd.setAccessRights("nothing like it")


def test_port_power_control(cmd, model):
    assert cmd.getPortPowerControl(1) == {"/state": 1, "/current": 42}
    assert cmd.getPortPowerControl([1]) == {"/state": 1, "/current": 42}
    every = cmd.getPortPowerControl()
    assert every == [{"/state": 1, "/current": 40 + p} for p in range(1, 5)]
    sent = [r["data"]["datatosend"] for r in model.requests if r["adr"] == "/getdatamulti"]
    assert sent[-1] == ["/iolinkmaster/port[4]/powercontrol/state", "/iolinkmaster/port[4]/powercontrol/state",
                        "/iolinkmaster/port[4]/powercontrol/current"]


def test_port_power_control_on_a_master_with_one_port_list(model, make_master):
    from fake_ifm import build_tree
    model.tree = build_tree(2)
    m = make_master(model, num_ports=1)
    assert isinstance(m.commands.getPortPowerControl(), list)


def test_timer_commands_need_the_ip_callback_builder(cmd, model):
    for call in (lambda: cmd.getTimerSubscriptionInfo(1), lambda: cmd.unsubscribeTimer(1)):
        with pytest.raises(H.NotSupportedError):
            call()
    assert model.requests == []


def test_timer_commands_with_a_callback_builder(master, model):
    master._getSubscriptionCallback = lambda adr: "http://h:1" + adr
    calls = []
    master._getTimerSubscriptionInfo = lambda *a, **k: calls.append(("info", a, k)) or {"subscription": False}
    master._unsubscribeTimer = lambda *a, **k: calls.append(("unsub", a, k))
    assert master.commands.getTimerSubscriptionInfo(2, cid=9) == {"subscription": False}
    assert master.commands.unsubscribeTimer(1, "/cb") is None
    assert [(c[0], c[1][:2], c[2]) for c in calls] == [("info", (2, "/"), {"cid": 9}), ("unsub", (1, "/cb"), {"cid": -1})]


@pytest.mark.parametrize("code", [None, 230])
def test_reset_and_reboot_give_none(cmd, model, code):
    model.codes["firmware/factoryreset"] = model.codes["firmware/reboot"] = code
    assert cmd.factoryReset() is None and cmd.reboot() is None
    assert model.adrs() == ["firmware/factoryreset", "firmware/reboot"]


def test_config_names(cmd, model):
    assert cmd.configNames() == {"applicationtag": "line 4", "machinecode": "M-17", "tenant": ""}
    assert cmd.configNames({}) == cmd.configNames()
    names = {"applicationtag": "x"}
    assert cmd.configNames(names, applicationtag="y", tenant="t") is None
    assert names == {"applicationtag": "y", "tenant": "t"}
    assert model.values["/devicetag/applicationtag"] == "y" and model.values["/devicetag/tenant"] == "t"
    # An empty dictionary with keywords writes the keywords.
    empty = {}
    assert cmd.configNames(empty, machinecode="m2") is None
    assert model.values["/devicetag/machinecode"] == "m2" and empty == {"machinecode": "m2"}
    model.codes["/devicetag/machinecode/setdata"] = 230
    assert cmd.configNames(machinecode="m3", tenant="u") == "OK but needs reboot (230)"


@pytest.mark.parametrize("names, error", [([("a", "b")], TypeError), ({5: "x"}, TypeError)])
def test_config_names_hostile(cmd, names, error):
    with pytest.raises(error):
        cmd.configNames(names)


def test_get_tree_listings(cmd):
    whole = cmd.getTree()
    assert "/deviceinfo/productcode/getdata" in whole
    assert "/iolinkmaster/port[x]/mode/getdata" in whole
    assert not any("port[2]" in a or "port[1]" in a for a in whole)
    port = cmd.getTree(port=True)
    assert port[0] == "mode/getdata" and "iolinkdevice/iolreadacyclic" in port
    assert cmd.getTree("iolinkdevice", True) == [a for a in port if a.startswith("iolinkdevice/")]
    with pytest.raises(H.NotSupportedError, match='"nowhere"'):
        cmd.getTree("nowhere")


def test_help_tree(cmd, capsys):
    assert cmd.helpTree("?", doPrint=False) == cmd.helpTree("", doPrint=False) == "\n".join(cmd.getTree())
    typed = cmd.helpTree("iotsetup??", doPrint=False)
    assert typed == cmd.helpTree("iotsetup???", doPrint=False)
    assert typed.split("\n")[0] == "/iotsetup/accessrights/getdata: enum" and not typed.endswith("\n")
    enums = cmd.helpTree(typeFilter="enum", doPrint=False).split("\n")
    assert "/iolinkmaster/port[x]/mode/getdata" in enums and "/deviceinfo/fieldbustype/getdata" in enums
    assert all(":" not in e for e in enums)
    assert cmd.helpTree(typeFilter="nothing", doPrint=False) == ""
    assert cmd.helpTree("firmware") is None
    assert capsys.readouterr().out == "/firmware/factoryreset\n/firmware/reboot\n"
    cmd.helpTree(typeFilter="nothing")
    assert capsys.readouterr().out == "\n"


def test_raw_listing(cmd):
    adrs, types = cmd._rawGetTree("iolinkmaster/port[1]/powercontrol", mode=2)
    assert list(zip(adrs, types))[:2] == [("/iolinkmaster/port[x]/powercontrol/state/getdata", "enum"),
                                          ("/iolinkmaster/port[x]/powercontrol/state/setdata", "enum")]
    assert cmd._rawGetTree("firmware")[1] is None


def test_tree_values_by_port(cmd, model):
    assert cmd.getTreeValue("iolinkdevice/vendorid", 0) == 310
    assert model.adrs()[-1] == "/iolinkmaster/port[1]/iolinkdevice/vendorid/getdata"
    assert cmd.getTreeValue("iotsetup/accessrights") == "IoT + fieldbus"
    assert cmd.getTreeValueRaw("iotsetup/accessrights") == 1
    assert cmd.getIotSetup()["accessrights"] == "IoT + fieldbus"
    assert cmd.getIotSecurity() == {"securitymode": "off"}
    assert cmd.getFieldbusSetup() == {"fieldbusname": "pn-master", "cycletime": 4}


def test_raw_unchecked_structure_read(cmd, model):
    model.requests.clear()
    with pytest.raises(H.RequestException):
        cmd.getTreeValueRaw("fieldbussetup", check=False)
    assert model.adrs() == ["fieldbussetup/getdata"]


def test_set_tree_value(cmd, model, capsys):
    assert cmd.setTreeValue("mode", "di", 1) is None and model.values["/iolinkmaster/port[2]/mode"] == 1
    assert cmd.setTreeValue("iotsetup/interval") is None
    assert capsys.readouterr().out == "iotsetup/interval: number (min: 0, max: 10)\n"


def test_exec_tree_service(cmd, model):
    model.isdu[(0, 16, 0)] = b"\x01\x02"
    assert cmd.execTreeService("iolinkdevice/iolreadacyclic", {"index": 16, "subindex": 0}, 0) == {"value": "0102"}
    assert cmd.execTreeService("firmware/reboot") is None
    model.requests.clear()
    with pytest.raises(H.NotSupportedError, match='"no/such"'):
        cmd.execTreeService("no/such")
    assert model.requests == []
    with pytest.raises(H.RequestException):
        cmd.execTreeService("no/such", check=False)
    assert model.adrs() == ["no/such"]
