"""An ISDU read through a connected REST IP master driver to the fake REST master on loopback, as a ratio
against a raw urllib3 GET of the same resource (decoded as JSON into bytes, as a user would) measured in the
same run. Both run over kept-alive connections of a urllib3 pool.

Run by hand (binds a free loopback port): python bench/bench_rest_master_read.py [--number N]
"""
from rest_bench import RestBench

PATH = "/iolink/v1/devices/master1port2/parameters/16/value?format=byteArray"


def main():
    bench = RestBench(PATH)
    master = bench.base.getMaster(bench.fake.address,
                                  {"REST-IP": {"activatePorts": "off", "eventCollectionSize": 0}}, connect=True)

    def raw():
        return bytes(bench.get_json()["value"])

    assert master.read(1, 16) == raw() == b"Vendor"
    t_raw, t_read = bench.times(raw, lambda: master.read(1, 16))
    print("raw urllib3 GET + JSON   %8.1f us" % (t_raw * 1e6))
    print("RestIpMasterDriver.read  %8.1f us" % (t_read * 1e6))
    print("ratio read / raw         %8.2f" % (t_read / t_raw))
    master.disconnect(force=True)
    bench.close()


if __name__ == "__main__":
    main()
