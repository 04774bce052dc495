import os
import subprocess
import sys

from fake_sim import S

SCRIPT = r"""
import host_api
from tarnvik.base import _KavrelSim as S
H = S.Halvix
B = S.IoddBaseDriver
B.globalStat = H.Statistics([])
H.CommonDriverManager.iodd = host_api.ApiObject()
S.SimMasterCore._checkStreamSetup = lambda self, t, scale, a, b, c, timed=None: (int(t // scale), scale, False)
b = S.SimBaseDriver({"eventCheckPeriod": 0.05})
m = b.getMaster("sim")
m.connect({"eventCheckPeriod": 0.05})
m.streamProcessDataStartCmd(1, 10)
m.triggerEvent(1, 1, 1, 1, delay=0.05)
m.triggerEvent(1, 1, 1, 1, delay=30)
import time
time.sleep(0.1)
print("done")
"""


def test_interpreter_exits_with_running_stream_and_pending_events():
    env = dict(os.environ)
    fixtures = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(__file__))), "fixtures")
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.dirname(os.path.dirname(S.__file__))), fixtures])
    proc = subprocess.run([sys.executable, "-c", SCRIPT], env=env, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "done"
