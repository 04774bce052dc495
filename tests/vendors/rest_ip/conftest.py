"""Fixtures of the REST family: fake REST masters on 127.0.0.1 at free ports.

`rest_fake(**kw)` starts a `fake_rest.FakeRestMaster`; `fake` is one with the defaults (both, and `make_base`,
from rest_kit). `Send` is a send function with the transport's signature that records its calls and plays set
replies.
"""
import pytest

from rest_kit import fake, make_base, open_masters, rest_fake  # noqa: F401 (fixtures)


class Send:
    """A send function: keeps (positional args, keywords) of each call, answers from `replies` in turn."""

    def __init__(self, *replies):
        self.replies = list(replies)
        self.calls = []

    def __call__(self, *args, **kw):
        self.calls.append((args, kw))
        reply = self.replies.pop(0) if len(self.replies) > 1 else self.replies[0]
        if isinstance(reply, BaseException):
            raise reply
        return reply


@pytest.fixture
def send():
    return Send


@pytest.fixture
def base(make_base):
    return make_base()


@pytest.fixture
def open_master(base):
    """A connected `RestIpMasterDriver` on a fake, without event timer; disconnected after the test."""
    yield from open_masters(lambda: base)
