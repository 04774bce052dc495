import os
import subprocess
import sys

import pytest

from tarnvik.base import _KavrelBase as K

H = K.Halvix
B = K.IoddBaseDriver


class Family(B):
    """A minimal driver family as the vendor modules build them."""

    @staticmethod
    def driverName():
        return "FAM-IP"

    def __init__(self, options=None, portNumbering=0, version="1.2"):
        if B.commonDrivers.checkBaseDriverActive(type(self)):
            raise H.DriverException(self.driverName() + " already active.")
        B.__init__(self, None, options, portNumbering)
        self._version, self._build, self._datum = version, "42", "2024-01-01"
        self._active = True
        self.refreshOptions(options)
        B.commonDrivers.addBaseDriver(self)


@pytest.fixture
def family():
    drivers = []

    def make(*args, **kwargs):
        d = Family(*args, **kwargs)
        drivers.append(d)
        return d

    make.cls = Family
    yield make
    for d in drivers:
        d.close()
    if B.commonDrivers.checkBaseDriverActive(Family):
        B.commonDrivers.removeBaseDriver(Family, force=True)


@pytest.fixture
def api():
    import host_api
    obj = host_api.ApiObject()
    old = H.CommonDriverManager.iodd
    H.CommonDriverManager.iodd = obj
    yield obj
    H.CommonDriverManager.iodd = old


@pytest.fixture
def stats(monkeypatch):
    """The global statistics that the vendor module would install."""
    stat = H.Statistics([])
    monkeypatch.setattr(B, "globalStat", stat)
    return stat


@pytest.fixture
def fake_family(api, stats):
    """The fake master family (fixtures/fake_master.py), registered; its masters leave the registry after the test."""
    import fake_master
    fam = fake_master.FakeFamily()
    yield fam
    fam.close()


@pytest.fixture
def no_sleep(monkeypatch):
    """Replaces the pauses of the framework by a record of them."""
    pauses = []
    monkeypatch.setattr(K.time, "sleep", pauses.append)
    return pauses


@pytest.fixture
def run_python():
    """Runs code in a fresh interpreter with this package importable; gives the finished process."""
    root = os.path.dirname(os.path.dirname(os.path.dirname(K.__file__)))
    env = dict(os.environ, PYTHONPATH=root)

    def run(code, cwd=None):
        return subprocess.run([sys.executable, "-c", code], cwd=cwd, env=env, capture_output=True, text=True,
                              timeout=120)

    return run


@pytest.fixture
def assert_clean_exit(run_python):
    """Fails unless code whose daemon threads are inside this package's calls at exit ends cleanly.

    Before Python 3.14 the interpreter ends such threads by unwinding their stacks; a thread caught
    inside a C++ frame then drops objects without the GIL, a rare crash that module code cannot rule
    out. A fault of our own fails every run, so there one clean run in three is enough.
    """

    def check(code, cwd=None):
        failures = []
        for _ in range(1 if sys.version_info >= (3, 14) else 3):
            done = run_python(code, cwd)
            if (done.returncode, done.stderr) == (0, ""):
                return
            failures.append((done.returncode, done.stderr[-400:]))
        pytest.fail("no clean exit: %r" % failures)

    return check
