import pytest

from tarnvik.base import _KavrelBase as K

H = K.Halvix
M = K.IoddMasterDriver
Mode = M.Mode


def log_lines(api, level=None):
    return api._logger.lines(level)


@pytest.fixture
def two_devices(fake, page):
    """A four-port master with devices on ports 1 and 3, every port switched off."""
    return fake(devices={1: page(), 3: page(vendor=0x0310)})


def configured(m):
    return [c[1:3] for c in m.flat() if c[0] == "setPortConfig"]


def test_auto_on_a_master_with_an_activated_port_touches_nothing(fake, clock):
    m = fake()
    m._portsActivated[2] = True
    m._portModes = [Mode.OPERATE, None, Mode.PREOPERATE, Mode.SIO_INPUT]
    assert m._activatePortsEx([0, 1, 3]) == [0]
    assert m._activatePortsEx() == [0, 2]
    assert m.flat() == [] and clock.sleeps == []


def test_auto_on_a_master_with_a_port_in_operate_only_reads_the_modes(fake):
    m = fake()
    m.modes[3] = Mode.OPERATE
    assert m._activatePortsEx() == [3]
    assert m.names() == ["getPortMode"] * 4
    assert m._portsActivated == [False, False, False, True]


def test_auto_on_an_idle_master_activates_every_port_but_returns_the_requested(two_devices, api, clock):
    m = two_devices
    assert m._activatePortsEx([1, 2]) == [1]
    assert [c for c in configured(m)] == [(p, Mode.OPERATE) for p in range(4)] + [(0, Mode.INACTIVE),
                                                                                (2, Mode.INACTIVE)]
    assert [c[1] for c in m.flat() if c[0] == "read"] == [1]
    assert m._portsActivated == [True] * 4
    assert m.modes == [Mode.INACTIVE, Mode.OPERATE, Mode.INACTIVE, Mode.OPERATE]
    assert [c[1] for c in m.flat() if c[0] == "clearStatus"] == [0, 2]
    assert log_lines(api, "debug")[:3] == ["10.0.0.1: activate ports", "10.0.0.1: check actual mode",
                                           "10.0.0.1: check ports"]
    assert "10.0.0.1: read page1 and setup ports" in log_lines(api, "debug")


def test_once_skips_activated_ports_and_on_configures_them_again(two_devices):
    m = two_devices
    m._portsActivated[1] = True
    m.modes[1] = Mode.OPERATE
    assert m._activatePortsEx([1, 3], {"activatePorts": "once"}) == [1, 3]
    assert configured(m) == [(3, Mode.OPERATE)]
    m.calls.clear()
    assert m._activatePortsEx([1, 3], {"activatePorts": "On"}) == [1, 3]
    assert configured(m) == [(1, Mode.OPERATE), (3, Mode.OPERATE)]


def test_options_choose_port_mode_and_data_storage(two_devices):
    m = two_devices
    seen = []
    set_config = m.setPortConfig

    def recording(port, pinCQ=None, *args, dsCfg=None, **kwargs):
        seen.append((port, pinCQ, dsCfg))
        return set_config(port, pinCQ, *args, **kwargs) if dsCfg is None else set_config(port, pinCQ, *args,
                                                                                         dsCfg=dsCfg, **kwargs)
    m.setPortConfig = recording
    m._activatePortsEx(1, {"activatePorts": "on", "portMode": "Preoperate", "DSconfig": "upload_download"})
    assert seen[0] == (1, Mode.PREOPERATE, M.DataStorageCfg.UPLOAD_DOWNLOAD)


@pytest.mark.parametrize("options, error", [
    ({"activatePorts": "sometimes"}, ValueError), ({"activatePorts": "\udcff"}, ValueError),
    ({"activatePorts": 3}, AttributeError), ({"portMode": "fast"}, ValueError),
    ({"DSconfig": "maybe"}, ValueError),
])
def test_bad_options_are_refused_before_any_port_is_touched(two_devices, options, error):
    with pytest.raises(error):
        two_devices._activatePortsEx(None, options)
    assert two_devices.flat() == []


def test_an_unknown_mode_names_the_valid_ones(two_devices):
    with pytest.raises(ValueError, match="auto, on, off, once"):
        two_devices._activatePortsEx(None, {"activatePorts": "sometimes"})


def test_off_in_capitals_uses_the_cache(two_devices):
    m = two_devices
    m._portModes = [Mode.OPERATE, Mode.INACTIVE, None, Mode.PREOPERATE]
    assert m._activatePortsEx(None, {"activatePorts": "OFF"}) == [0, 3]
    assert m.flat() == []


@pytest.mark.parametrize("ports, result", [(3, [3]), (3.0, TypeError), ((1, 3), TypeError), ([9], IndexError),
                                           ([-1], IndexError), (4, IndexError), (["1"], TypeError)])
def test_port_selection(two_devices, ports, result):
    m = two_devices
    if isinstance(result, type):
        with pytest.raises(result):
            m._activatePortsEx(ports, {"activatePorts": "once"})
        assert m.flat() == []
    else:
        assert m._activatePortsEx(ports, {"activatePorts": "once"}) == result


@pytest.mark.parametrize("ports, dio", [([], []), ([1, 2], [1, 2]), (None, [0, 1, 2, 3])])
def test_nothing_to_activate_is_no_malfunction(fake, clock, ports, dio):
    m = fake()
    m._dioPorts = list(dio)
    assert m._activatePortsEx(ports, {"activatePorts": "on"}) == []
    assert m.flat() == [] and clock.sleeps == []


def test_a_master_without_any_device_is_a_malfunction(fake):
    m = fake()
    with pytest.raises(H.MasterMalfunctionException, match="Fam Master"):
        m._activatePortsEx([0, 1], {"activatePorts": "on"})
    assert configured(m)[-2:] == [(0, Mode.INACTIVE), (1, Mode.INACTIVE)]
    assert m._portsActivated[:2] == [True, True]


def test_dio_ports_are_left_out(two_devices, api):
    m = two_devices
    m.dioOnCheck = {2}
    assert m._activatePortsEx(None, {"activatePorts": "once"}) == [1, 3]
    assert "DIO ports detected for 10.0.0.1: [2]" in log_lines(api, "debug")
    m.calls.clear()
    m._activatePortsEx(None, {"activatePorts": "on"})
    assert [c[0] for c in configured(m)] == [0, 1, 3]


def test_without_a_changed_mode_the_check_stops_after_seven_passes(two_devices, api, clock):
    m = two_devices
    m.answerLate = {1: 8}
    assert m._activatePortsEx([1, 3], {"activatePorts": "on"}) == [3]
    assert [c[1] for c in m.flat() if c[0] == "_isPortActive"] == [1, 3] + [1] * 6
    assert configured(m)[-1] == (1, Mode.INACTIVE)


def test_a_changed_mode_keeps_checking_until_the_device_answers(two_devices, api, clock):
    m = two_devices
    m.reactivate = 1
    m.answerLate = {1: 9}
    assert m._activatePortsEx([1], {"activatePorts": "on"}) == [1]
    assert [c[0] for c in m.flat()].count("_isPortActive") == 10
    assert 0.7 in clock.sleeps


def test_the_last_pass_logs_the_status(two_devices, api):
    m = two_devices
    m.reactivate = 1
    m.answerLate = {1: 20}
    m._portsActivated[3] = True
    assert m._activatePortsEx([1, 3], {"activatePorts": "once"}) == [3]
    assert "10.0.0.1, port 1: activated port check: status = starting" in log_lines(api, "debug")
    assert [c[0] for c in m.flat()].count("_isPortActive") == 15


def test_page_1_read_is_tried_seven_times(two_devices, api, clock):
    m = two_devices
    m.readErrors = {1: [H.CommException("busy")] * 6, 3: [OSError("gone")] * 7}
    assert m._activatePortsEx(None, {"activatePorts": "once"}) == [1, 3]
    assert log_lines(api, "warning") == ["10.0.0.1: read page 1 of port 3: gone"]
    assert clock.sleeps.count(0.25) == 12


def test_errors_outside_exception_propagate_from_the_page_read(two_devices):
    m = two_devices
    m.readErrors = {1: [KeyboardInterrupt()]}
    with pytest.raises(KeyboardInterrupt):
        m._activatePortsEx(None, {"activatePorts": "once"})


def test_process_data_length_is_configured_when_supported(two_devices, page):
    m = two_devices
    m._pdByteLenSupport = True
    m.devices[1] = page(pd_out=0x10)
    m._activatePortsEx([1], {"activatePorts": "on"})
    assert ("setPortConfig", 1, Mode.OPERATE, 2, False) in m.flat()
    assert m.flat()[-1] == ("_checkAndReactivateIolinkMode", 1, 2, True)


def test_a_master_that_shrinks_cuts_its_caches(two_devices):
    m = two_devices
    m.portsAfter = 2
    assert m._activatePortsEx([1, 3], {"activatePorts": "on"}) == [1, 3]
    assert len(m._portModes) == len(m._dioModes) == len(m._portsActivated) == 2


def test_errors_of_the_hooks_propagate(two_devices):
    def fail(port, noLock=False):
        raise H.CommException("no answer")
    two_devices._isPortActive = fail
    with pytest.raises(H.CommException):
        two_devices._activatePortsEx([1], {"activatePorts": "on"})


def test_is_port_active_must_answer_three_values(two_devices):
    two_devices._isPortActive = lambda port, noLock=False: (True, 1)
    with pytest.raises(ValueError, match="not enough values to unpack"):
        two_devices._activatePortsEx([1], {"activatePorts": "on"})


# Step hooks.

def test_set_port_configs_tries_twice(fake, api, clock):
    m = fake()
    m.getPortMode = lambda port, noLock=False: Mode.INACTIVE
    m._activateSetPortConfigs([2], Mode.OPERATE, M.DataStorageCfg.DISABLED, api._logger, False)
    assert configured(m) == [(2, Mode.OPERATE), (2, Mode.OPERATE)]
    assert log_lines(api) == ["10.0.0.1, port 2: repeat port mode setting", "10.0.0.1, port 2: failed setting port mode"]
    assert clock.sleeps == [0.7]


@pytest.mark.parametrize("hook, args", [("_activateSetPortConfigs", (Mode.OPERATE, 0, None, False)),
                                        ("_activateDeactivatePorts", (False,))])
def test_step_hooks_with_no_ports_do_not_sleep(fake, clock, hook, args):
    getattr(fake(), hook)([], *args)
    assert clock.sleeps == []


def test_deactivate_ports(fake, clock):
    m = fake()
    seen = []
    m.setPortConfig = lambda *args: seen.append(args)
    m._activateDeactivatePorts([0, 2], True)
    assert seen == [(p, Mode.INACTIVE, None, 32, 32, None, None, None, None, None, False, True) for p in (0, 2)]
    assert clock.sleeps == [0.7]


def test_read_port_modes(fake):
    m = fake()
    m.modes = [Mode.OPERATE, Mode.INACTIVE, Mode.SIO_INPUT, Mode.PREOPERATE]
    m._activateReadPortModes(False)
    assert m._portModes == m.modes


# Cache bookkeeping after a port configuration.

def test_update_port_cfg_not_last_port(fake, clock):
    m = fake()
    m._updatePortCfg(1, Mode.OPERATE, M.DioMode.INPUT, False, False)
    assert (m._portModes[1], m._dioModes[1], m._portsActivated[1]) == (Mode.OPERATE, M.DioMode.INPUT, True)
    assert m.flat() == [] and clock.sleeps == []


def test_update_port_cfg_inactive_port_clears_its_status(fake, clock):
    m = fake()
    m._portsActivated[2] = True
    m._updatePortCfg(2, Mode.INACTIVE, None, True, False)
    assert m._portsActivated[2] is False and m.flat() == [("clearStatus", 2)]
    assert clock.sleeps == [0.7]



class BadIndex:
    def __index__(self):
        raise ValueError("no index")


WRONG = [("str", "x"), ("float", 1.5), ("huge", 10 ** 30), ("index raises", BadIndex()), ("list", [1])]


@pytest.mark.parametrize("at, value", [pytest.param(0, None, id="port-None")] + [
    pytest.param(at, v, id="%s-%s" % (name, kind)) for at, name in ((0, "port"), (1, "pinCQ")) for kind, v in WRONG])
def test_update_port_cfg_with_a_wrong_port_or_mode_raises_python_errors(fake, clock, at, value):
    m = fake()
    before = list(m._portModes)
    args = [1, Mode.OPERATE, None, False, False]
    args[at] = value
    with pytest.raises((TypeError, ValueError, OverflowError, IndexError)) as e:
        m._updatePortCfg(*args)
    assert "incompatible function arguments" not in str(e.value) and "Unable to cast" not in str(e.value)
    assert m._portModes == before

def test_update_port_cfg_without_mode_keeps_cache_and_flag(fake, clock, page):
    m = fake(devices={0: page()})
    m._portsActivated[0] = True
    m._portModes[0] = Mode.PREOPERATE
    m.modes[0] = Mode.OPERATE
    m._updatePortCfg(0, None, None, True, False)
    assert m._portModes[0] == Mode.PREOPERATE
    assert m.flat() == [("read", 0, 0)] and clock.sleeps == [0.333]


def test_update_port_cfg_without_check_sleeps(fake, clock):
    m = fake()
    m._updatePortCfg(0, Mode.OPERATE, None, True, False, check=False)
    assert m.flat() == [] and clock.sleeps == [0.7]


def test_update_port_cfg_polls_until_the_device_answers(fake, clock, page):
    m = fake(devices={0: page()})
    m.modes[0] = Mode.OPERATE
    m.readErrors = {0: [H.IOLinkException("busy", 0x8011), H.RequestException("later")]}
    m._updatePortCfg(0, Mode.OPERATE, None, True, False)
    assert [c[0] for c in m.flat()] == ["read"] * 3 and clock.sleeps == [0.333] * 3


def test_update_port_cfg_polling_that_never_succeeds(fake, api, clock):
    m = fake(options={"checkDevSetPortRepeats": 3})
    m.readErrors = {0: [H.IOLinkException("busy", 0x8011)] * 3}
    m._updatePortCfg(0, Mode.OPERATE, None, True, False)
    assert clock.sleeps == [0.333] * 3
    assert log_lines(api, "warning") == ["10.0.0.1, port 0: set port mode failed reading device: busy"]


def test_update_port_cfg_other_errors_propagate(fake):
    m = fake()
    m.readErrors = {0: [OSError("closed")]}
    with pytest.raises(OSError):
        m._updatePortCfg(0, Mode.OPERATE, None, True, False)


def test_update_port_cfg_without_repeats(fake, clock):
    m = fake(options={"checkDevSetPortRepeats": 0})
    m._updatePortCfg(0, Mode.OPERATE, None, True, False)
    assert m.flat() == [] and clock.sleeps == [0.7]


@pytest.mark.parametrize("port, error", [(4, IndexError), (-1, IndexError), (None, TypeError), ("0", TypeError),
                                         (2**80, IndexError)])
def test_update_port_cfg_refuses_ports_out_of_range(fake, port, error):
    m = fake()
    with pytest.raises(error):
        m._updatePortCfg(port, Mode.OPERATE, M.DioMode.INPUT, False, False)
    assert m._portModes == [None] * 4 and m._dioModes == [None] * 4 and m._portsActivated == [False] * 4
    with pytest.raises(error):
        m._updatePortCfg(port, None, None, False, False)


def test_without_a_changed_mode_the_check_stops_after_two_and_a_half_seconds(two_devices, clock):
    m = two_devices
    m.answerLate = {1: 8}
    check = m._isPortActive

    def slow(port, noLock=False):
        clock.now += 1.0
        return check(port, noLock)
    m._isPortActive = slow
    m._portsActivated[3] = True
    m._activatePortsEx([1, 3], {"activatePorts": "once"})
    assert [c[1] for c in m.flat() if c[0] == "_isPortActive"] == [1, 1, 1]


@pytest.mark.parametrize("mode", ["OPERATE", 8.0, object()])
def test_update_port_cfg_refuses_what_is_no_mode(fake, mode):
    m = fake()
    with pytest.raises(TypeError):
        m._updatePortCfg(1, mode, None, False, False)
    assert m._portModes == [None] * 4 and m._portsActivated == [False] * 4


def test_caches_replaced_by_a_hook_are_the_ones_written(two_devices):
    m = two_devices
    check = m._isPortActive

    def replacing(port, noLock=False):
        m._portsActivated = list(m._portsActivated)
        return check(port, noLock)
    m._isPortActive = replacing
    m._activatePortsEx([0, 1], {"activatePorts": "on"})
    assert m._portsActivated[:2] == [True, True]
