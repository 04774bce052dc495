"""One request through the REST request core (`RestCommDriver._getTlg` with the REST IP base driver's send
function) to a lean REST responder on loopback, against the raw exchange and a bare urllib3 pool GET of the
same resource decoded with json, interleaved in one run. The responder runs in a process of its own.

Run by hand (binds a free loopback port): python bench/bench_rest_request.py [--number N] [--rounds R]
"""
from bench_rest_master_read import run

PATH = "/iolink/v1/masters/1/identification"


def request_core(K, base, address):
    send = base._sendRcv
    return [("request core", lambda: K.RestCommDriver._getTlg(address, send, PATH, None))], lambda: None


if __name__ == "__main__":
    run(PATH, 200, lambda reply: reply, request_core)
