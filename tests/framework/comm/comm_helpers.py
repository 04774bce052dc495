"""TMG records shared by the comm-driver tests."""


def tmg(code, port=None, master=False, mode=0xC0, etype=0x30, instance=0):
    """A TMG raw event record; with `port`, the whole telegram that carries it."""
    rec = bytes([instance, mode, etype, 0, 1 if master else 0, code & 0xFF, code >> 8])
    return rec if port is None else bytes([12, 0, 0x40, 0, port]) + rec
