"""Helpers of the vendor-module tests."""

# The simulated device class comes with the simulation module; a build without it yet gets a
# stand-in that answers the one question the vendor module asks, so the vendor classes can be tested.
SIM_STAND_IN = """
import tarnvik.base._KavrelSim as _sim
if not hasattr(_sim, "Sim"):
    class Sim:
        @staticmethod
        def driverName():
            return "Sim"
    _sim.Sim = Sim
"""


def owner(cls, name):
    """The class whose own namespace gives `cls` its attribute `name`."""
    for c in cls.__mro__:
        if name in vars(c):
            return c
    raise AttributeError(name)
