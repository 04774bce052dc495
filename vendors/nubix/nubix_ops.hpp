// Bodies of the Nubix family shared by both transports, and the bridge from the codec to Python.
#pragma once

#include "common/errors.hpp"
#include "common/family/family.hpp"
#include "vendors/nubix/nubix_codec.hpp"

namespace tv::nubix {

namespace py = pybind11;

// The master core (NubixMasterDriver) and the base-driver mixin (NubixBaseDriver).
void add_master_core_ops(family::Bodies& bodies);
void add_base_mixin_ops(family::Bodies& bodies);
// The device driver operations both NubixIp and NubixBle run: construction, state, disconnect, text form.
void add_device_shared_ops(family::Bodies& bodies);
// NubixIp's connect, read, write and setWriteProcessDataValid, forwarded to its master and returned from;
// NubixBle's hand the master's coroutines on (add_ble_device_ops).
void add_ip_device_forward_ops(family::Bodies& bodies);

// Runs a codec step; its failures become the family's Python exceptions.
template <typename F>
auto run_codec(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const FrameOverflow& e) {
        throw Error("OverflowError", e.what());
    } catch (const ShortFrame& e) {
        throw Error("IndexError", e.what());
    } catch (const InvalidReply& e) {
        throw Error("InvalidDataException", e.what());
    } catch (const RefusedIsdu& e) {
        throw Error("RequestException", e.what(), 0);
    } catch (const family::DriverError& e) {
        throw Error("DriverException", e.what());
    }
}

// The data of an ISDU reply, or its failure; a refused request raises IOLinkException with `iodd`.
Bytes isdu_data(ByteSpan reply, long long index, long long sub, py::handle iodd);

// A command or ISDU argument as an integer (TypeError for other types).
long long int_arg(py::handle v, const char* what);

}  // namespace tv::nubix
