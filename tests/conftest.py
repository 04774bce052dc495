import concurrent.futures
import os
import socket
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "fixtures"))


@pytest.fixture
def registry():
    """A fresh driver registry without host API object; the class-wide `iodd` is restored afterwards."""
    import tarnvik.base.Halvix as H
    old = H.CommonDriverManager.iodd
    H.CommonDriverManager.iodd = None
    yield H.CommonDriverManager()
    H.CommonDriverManager.iodd = old


@pytest.fixture
def api():
    """A host API object, installed as the registry's `iodd` for the test."""
    import host_api
    import tarnvik.base.Halvix as H
    obj = host_api.ApiObject()
    old = H.CommonDriverManager.iodd
    H.CommonDriverManager.iodd = obj
    yield obj
    H.CommonDriverManager.iodd = old


@pytest.fixture
def no_network(monkeypatch):
    """Records every look-up, connect or socket made, and refuses it."""
    used = []

    def refuse(name):
        def call(*args, **kwargs):
            used.append((name, args))
            raise OSError("no network in this test")
        return call

    for name in ("getaddrinfo", "create_connection", "socket"):
        monkeypatch.setattr(socket, name, refuse(name))
    return used


@pytest.fixture
def listed(monkeypatch):
    """The host's serial ports as the serial package lists them: a list the test fills with port records."""
    import serial.tools.list_ports
    records = []
    monkeypatch.setattr(serial.tools.list_ports, "comports", lambda include_links=False: list(records))
    return records


# Runs of each exit scenario; a run ends badly rarely enough on old code that one run proves little.
EXIT_RUNS = 6


@pytest.fixture
def run_python():
    """Runs code in a fresh interpreter with this package importable; gives the finished process."""
    import runners
    return runners.run_python


@pytest.fixture
def assert_clean_exit(run_python):
    """Fails unless every one of several runs of code ends with status 0 and nothing on stderr.

    The code leaves daemon threads inside this package's calls when the interpreter ends. Before
    Python 3.14 the interpreter ends them by unwinding their stacks, which must not touch Python.
    """

    def check(code, cwd=None, runs=EXIT_RUNS):
        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            done = list(pool.map(lambda _: run_python(code, cwd), range(runs)))
        failures = [(d.returncode, d.stderr[-400:]) for d in done if (d.returncode, d.stderr) != (0, "")]
        assert not failures, "%d of %d runs did not end cleanly: %r" % (len(failures), runs, failures)
        return [d.stdout for d in done]

    return check


def pytest_collection_modifyitems(items):
    """A test that ends child interpreters bounds each child itself (runners.GUARD); its runs together may take
    longer than the suite's time-out of one test on a loaded machine or beside other test processes."""
    for item in items:
        if "assert_clean_exit" in getattr(item, "fixturenames", ()) and item.get_closest_marker("timeout") is None:
            item.add_marker(pytest.mark.timeout(0))
