import pytest


@pytest.fixture
def family(fake_family):
    return fake_family


@pytest.fixture
def master(family):
    return family.master()
