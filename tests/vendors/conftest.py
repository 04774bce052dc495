import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from vendor_helpers import SIM_STAND_IN  # noqa: E402

exec(SIM_STAND_IN)


@pytest.fixture(scope="session")
def K():
    import tarnvik.base._Kavrel as module
    return module
