"""One request through the REST request core (`RestCommDriver._getTlg` with the REST IP base driver's send
function) to the fake REST master on loopback, as a ratio against a raw urllib3 GET of the same resource
decoded with json, measured in the same run. Both use kept-alive connections of a urllib3 pool.

Run by hand (binds a free loopback port): python bench/bench_rest_request.py [--number N]
"""
from rest_bench import RestBench
from tarnvik.base import _Kavrel as K

PATH = "/iolink/v1/masters/1/identification"


def main():
    bench = RestBench(PATH)
    fake, send = bench.fake, bench.base._sendRcv

    def core():
        return K.RestCommDriver._getTlg(fake.address, send, PATH, None)

    assert bench.get_json() == core() == fake.master
    t_raw, t_core = bench.times(bench.get_json, core)
    print("raw urllib3 GET + JSON      %8.1f us" % (t_raw * 1e6))
    print("RestCommDriver._getTlg      %8.1f us" % (t_core * 1e6))
    print("ratio request core / raw    %8.2f" % (t_core / t_raw))
    bench.close()


if __name__ == "__main__":
    main()
