"""A base driver dropped without close() stays registered, as the registry keeps what it registers until it is
closed: a second one of its family is refused, the shared registry `IoddBaseDriver.commonDrivers` (not a new
`CommonDriverManager()`, which starts empty) lists it, and its close() lets the family open again. Over every family
with a base driver."""
import json
import os

import pytest
from runners import run_python

FIXTURES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures")

MAKERS = {
    "Sim": "S.SimBaseDriver()",
    "TMG-IP": "K.TmgIpBaseDriver(options=IP)",
    "TMG-USB": "K.TmgUsbSerialBaseDriver()",
    "ifm-IP": "K.IfmIpBaseDriver(options=base_options(timeout=0.5))",
    "ifm-USB": "K.IfmUsbSerialBaseDriver()",
    "IQ2-IP": "K.Iq2IpBaseDriver(options=IP)",
    "IQ2-USB": "K.Iq2UsbSerialBaseDriver()",
    "nubix-IP": "K.NubixIpBaseDriver(options=IP)",
    "nubix-BLE": "K.NubixBleBaseDriver(None, {'timeout': 0.5})",
    "REST-IP": "K.RestIpBaseDriver(options=IP)",
    "Turck-IP": "K.TurckIpBaseDriver(options=IP)",
}

CHILD = """
import gc, json, os, sys
sys.path[:0] = [{fixtures!r}, os.path.join({fixtures!r}, "fake_bleak")]
import host_api
from ifm_ip_helpers import base_options
from tarnvik.base import Halvix as H, _Kavrel as K, _KavrelBase as KB, _KavrelSim as S
H.CommonDriverManager.iodd = host_api.ApiObject(H.Logger(-1))
KB.IoddBaseDriver.globalStat = H.Statistics([])
for cls in (K.TmgIpBaseDriver, K.NubixIpBaseDriver, K.Iq2IpBaseDriver, K.TurckIpBaseDriver):
    cls.initUdp = lambda self, bindPort: KB.UdpBaseDriver.initUdp(self, 0)
IP = {{"interfaces": ["127.0.0.1"]}}

def make():
    return {make}

cls = type(make())
gc.collect()
try:
    make()
    refused = None
except H.DriverException as e:
    refused = str(e)
fresh = len(H.CommonDriverManager().getBaseDrivers())
listed = [d for d in KB.IoddBaseDriver.commonDrivers.getBaseDrivers() if type(d) is cls]
count = len(listed)
for d in listed:
    d.close()
del listed, d
again = make()
opened = again._active
again.close()
print(json.dumps({{"refused": refused, "fresh": fresh, "listed": count, "opened": bool(opened)}}))
"""


@pytest.mark.parametrize("family", sorted(MAKERS))
def test_a_dropped_base_driver_is_listed_and_closed_through_the_registry(family):
    proc = run_python(CHILD.format(fixtures=FIXTURES, make=MAKERS[family]))
    assert proc.returncode == 0, proc.stderr
    facts = json.loads(proc.stdout.strip().splitlines()[-1])
    assert facts == {"refused": family + " already active.", "fresh": 0, "listed": 1, "opened": True}
