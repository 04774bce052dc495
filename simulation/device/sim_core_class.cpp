// The class statement of SimCore: its operations, its C++-held members and ParamState.
#include "common/class_builder.hpp"
#include "simulation/bind.hpp"
#include "simulation/device/sim_core.hpp"

#include <cstdlib>

namespace tv::sim {

namespace {


// Adapts a plain function on the instance to the Impl shape: it gets a[0] and the Python caller
// gets None. Used for the methods that take nothing besides self. The function pointer is captured
// by value because the lambda stays in the class long after op has returned.
Impl op(void (*fn)(py::handle)) {
    return [fn](Args& a) -> py::object {
        fn(a[0]);
        return py::none();
    };
}

py::object state_value(int s) { return param_state(s); }

// None becomes kNoState, so Python code can clear a state by assigning None to `_dsState` or
// `_blockparamState`. Other values go through to_ll and are narrowed to int.
int state_from(py::handle v) { return v.is_none() ? kNoState : static_cast<int>(to_ll(v)); }

// Runs in three stages: argument checks, then the members the base initialiser may already need,
// then the members whose starting values must hold after it. A failed check leaves the object
// without state, since nothing has been attached or written by then.
void init_core(Args& a) {
    py::handle self = a[0];
    // The description is what a simulated device answers from, and what its master knows it by.
    if (a[3].is_none())
        throw Error("TypeError", "iodd must be the device description object of the simulated device, not None");
    // Refused before any port is taken; None picks a free port.
    if (!a[2].is_none()) family::int_of(a[2], "port");
    // Comes before the base initialiser because the C++-held members bound below, such as `data`
    // and `_dsState`, reach their values through state(self).
    attach_state(self);
    family::put_attr(self, "core", Py_None);
    family::put_attr(self, "_valid", Py_True);
    family::put_attr(self, "_pluggedin", Py_False);
    family::put_attr(self, "_masterBak", Py_None);
    {
        // The initialiser is fetched from the class Kavrel and not from the instance, so self has
        // to be passed explicitly. It gets master, port, iodd and baseDrv, which are a[1] to a[4].
        Ref kavrel = at(sim_module(), "Kavrel");
        call(kavrel, "__init__", self, a[1], a[2], a[3], a[4]);
    }
    // Written after the base initialiser, so these starting values stand whatever it may have
    // stored under the same names.
    family::put_attr(self, "_connectediodd", Py_None);
    family::put_attr(self, "readDefaultIfEmpty", Py_True);
    family::put_attr(self, "readZeroIfEmpty", Py_True);
    family::put_attr(self, "_blockParamWriteCheckDataCallback", Py_None);
    family::put_attr(self, "_writeCallback", new_dict());
    family::put_attr(self, "vendorId", Py_None);
    family::put_attr(self, "deviceId", Py_None);
    {
        // A one-element list holding True: the input process data counts as invalid from the
        // start.
        Ref flags = new_list();
        append(flags, Py_True);
        family::put_attr(self, "pdInInvalid", flags);
    }
    family::put_attr(self, "pdIn", new_list());
    family::put_attr(self, "_digitalInput", new_list());
    // Index -1 goes with the empty lists above: no entry has been chosen yet. store_read_input
    // later replaces a list and its index together.
    family::put_attr(self, "pdIndex", new_int(-1));
    family::put_attr(self, "diIndex", new_int(-1));
    // Comes last so that the reset finds the members above already in place.
    reset(self);
}

// The (key, value) pairs of a mapping.
std::vector<std::pair<Ref, Ref>> items(py::handle mapping) {
    // Takes a list of the pairs first and then owning references to each key and value. Callers
    // can run Python conversions on the entries afterwards without walking the live mapping, which
    // such code could change.
    std::vector<std::pair<Ref, Ref>> out;
    Ref view = call(mapping, "items");
    Ref list = Ref::steal(PySequence_List(view.get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
        py::handle pair = PyList_GET_ITEM(list.get(), i);
        out.emplace_back(get_index(pair, 0), get_index(pair, 1));
    }
    return out;
}

// `float(v)`.
double as_double(py::handle v) {
    Ref f = Ref::steal(PyNumber_Float(v.ptr()));
    return PyFloat_AS_DOUBLE(f.get());
}

// Stores what `_setReadInput` gives: the source and its index.
void store_read_input(py::handle self, py::handle r, const char* source, const char* index) {
    // r is a pair: element 0 is the source, element 1 its index. The two attribute names select
    // the digital input (`_digitalInput`, `diIndex`) or the SIO input (`pdIn`, `pdIndex`).
    family::put_attr(self, source, get_index(r, 0));
    family::put_attr(self, index, get_index(r, 1));
}

// Builds a new dict on each call, so adding or removing keys in the result does not reach the C++
// map. To change the map, Python code has to assign the whole property.
py::dict int_map(const std::map<int, Bytes>& m) {
    py::dict d;
    for (const auto& [k, v] : m) d[py::int_(k)] = to_bytes(v);
    return d;
}

}  // namespace

// The module must already carry SimCommon and IntEnum, as both are looked up here as base classes.
// SimCore in turn has to be bound before bind_sim, which looks it up at its end.
void bind_sim_core(py::module_& m) {
    ClassBuilder c(m, "SimCore", {m.attr(nm("SimCommon"))}, "IODD Read / write simulation core");

    // Built while SimCore is still open, because the finished enum is both registered for the C++
    // side and hung into SimCore as a class attribute.
    ClassBuilder ps(m, "ParamState", {m.attr(nm("IntEnum"))}, "Block parameter/data storage state.");
    ps.attr("INACTIVE", py::int_(0));
    ps.attr("UPLOAD", py::int_(1));
    ps.attr("DOWNLOAD", py::int_(2));
    py::object param_cls = ps.finish_nested("SimCore");
    // state_value turns the stored integers into Python values through param_state, so the enum
    // class is handed over before any instance can exist.
    set_param_state_class(param_cls);
    c.attr("ParamState", param_cls);

    // Covers indexes 16 to 24, as the end of a range is excluded. A range is immutable, so one
    // object can be the default of both getDeviceInfo and matchIdentifier.
    py::object ident = py::module_::import("builtins").attr("range")(16, 25);

    slot_properties(
        c, kCoreKind, {"_valid", "_connected", "_pluggedin", "readDefaultIfEmpty", "readZeroIfEmpty", "baseDrv", "iodd", "stat"},
        true);
    // Arguments arrive as a[0] for self and then in the order of this list, so master is a[1],
    // iodd a[3] and content a[5].
    c.def("__init__", {"master", "port", "iodd", arg("baseDrv") = py::none(), arg("content") = false},
          [](Args& a) -> py::object {
              init_core(a);
              return py::none();
          });
    c.def("isValid", {}, [](Args& a) -> py::object { return py::bool_(is_valid(a[0])); });
    c.def("checkValid", {}, op(check_valid));
    c.def("pluggedin", {}, [](Args& a) -> py::object { return at(a[0], "_pluggedin").object(); });
    c.def("connected", {}, [](Args& a) -> py::object { return at(a[0], "_connected").object(); });
    // The core answers 2 whatever `diag` is and asks no master. The real state of the port is
    // looked up by the facade class Sim, which has its own hasIolink.
    c.def("hasIolink", {arg("diag") = false}, [](Args&) -> py::object { return py::int_(2); });
    c.def("isSimDevice", {}, [](Args& a) -> py::object { return at(at(a[0], "iodd"), "_isSimDevice").object(); });
    c.def("_checkPluggedIn", {}, op(check_plugged_in));
    c.def("_checkActiveConnection", {"force"}, [](Args& a) -> py::object {
        check_active_connection(a[0], a[1]);
        return py::none();
    });
    c.def("_reset", {}, op(reset));
    c.def("_setPdLen", {arg("pdDef") = py::none()}, [](Args& a) -> py::object {
        set_pd_len(a[0], a[1]);
        return py::none();
    });
    c.def("_resetPdValues", {}, op(reset_pd_values));

    // ISDU access
    c.def("read", {"index", arg("subIdx") = 0, arg("simAccessRightsCheck") = true, arg("data") = py::none()},
          [](Args& a) { return core_read(a[0], a[1], a[2], a[3], a[4]); });
    // subIdx has no default here, unlike in read, because the required data argument follows it.
    c.def("write",
          {"index", "subIdx", "data", arg("simAccessRightsCheck") = true, arg("simWriteValueCheck") = true},
          [](Args& a) { return core_write(a[0], a[1], a[2], a[3], a[4], a[5]); });
    c.def("setWriteCallback", {"index", "subIdx", "callback"},
          [](Args& a) -> py::object {
              set_write_callback(a[0], a[1], a[2], a[3]);
              return py::none();
          },
          "Set write callback");
    c.def("_updateDSchecksum", {}, op(update_ds_checksum));

    // Commands and block parameterisation
    c.def("_execSysCmd", {"cmd"}, [](Args& a) -> py::object {
        exec_sys_cmd(a[0], a[1]);
        return py::none();
    });
    c.def("_execDsCmd", {"cmd"}, [](Args& a) -> py::object {
        exec_ds_cmd(a[0], a[1]);
        return py::none();
    });
    c.def("_uploadRequest", {}, op(upload_request));
    // Stores the callback as given. None brings back the starting value that init_core sets.
    c.def("setBlockParamWriteCheckDataCallback", {"callback"}, [](Args& a) -> py::object {
        family::put_attr(a[0], "_blockParamWriteCheckDataCallback", a[1]);
        return py::none();
    });
    c.def("_blockParamWriteCheckInactive", {}, op(block_check_inactive));
    c.def("_blockParamWriteCheckData", {}, op(block_check_data));

    // BLOB channel
    c.def("setBlobRead", {"bid", "data"}, [](Args& a) -> py::object {
        state(a[0]).blob.set_stored(static_cast<int>(to_ll(a[1])), buffer_bytes(a[2]));
        return py::none();
    });
    // One getter serves three names, so for a given id they return the same stored bytes,
    // whichever direction the name suggests. setBlobRead writes through set_stored on the same
    // channel.
    auto blob_get = [](Args& a) -> py::object { return to_bytes(state(a[0]).blob.stored(static_cast<int>(to_ll(a[1])))); };
    c.def("getBlobWritten", {"bid"}, blob_get);
    c.def("_getBlobRead", {"bid"}, blob_get);
    c.def("_getBlobWritten", {"bid"}, blob_get);
    // Writes the same field as the `_blobChunkDuration` property below, so a value set through one
    // is seen through the other. as_double accepts whatever Python's float() accepts.
    c.def("setChunkDuration", {"duration"}, [](Args& a) -> py::object {
        state(a[0]).blob.chunk_duration = as_double(a[1]);
        return py::none();
    });
    c.def("_isBlobCh", {"index", "subIdx"},
          [](Args& a) -> py::object { return py::bool_(is_blob_channel(a[0], a[1], a[2])); });
    c.def("_hasBlobCh", {}, [](Args& a) -> py::object { return py::bool_(has_blob_channel(a[0])); });
    c.def("_readBlobCh", {}, [](Args& a) { return read_blob_channel(a[0]); });
    c.def("_writeBlobCh", {"data"}, [](Args& a) { return write_blob_channel(a[0], a[1]); });
    c.def("_checkBlobStarted", {}, op(check_blob_started));

    // Process data, pins and events
    c.def("setReadProcessData", {"pdIn", arg("invalid") = false},
          [](Args& a) -> py::object {
              set_read_process_data(a[0], a[1], a[2]);
              return py::none();
          },
          "Set process data in reading value.");
    c.def("readProcessData", {}, [](Args& a) { return read_process_data(a[0]); });
    c.def("getStatusPdInvalid", {}, [](Args& a) { return status_pd_invalid(a[0]); });
    c.def("writeProcessData", {"pdOut"}, [](Args& a) { return write_process_data(a[0], a[1]); });
    c.def("getWriteProcessData", {}, [](Args& a) { return get_write_process_data(a[0]); });
    c.def("setWriteProcessDataValid", {"pdValid"}, [](Args& a) { return set_write_process_data_valid(a[0], a[1]); });
    c.def("transferProcessData", {"pdOut"}, [](Args& a) { return transfer_process_data(a[0], a[1]); });
    // The two converters are made once and kept for the life of the process. The lambdas below use
    // the static pointers without owning them, so these references must not be released.
    static PyObject* int_val = leak(int_val_function());
    static PyObject* int_bytes_val = leak(int_bytes_val_function());
    // set_read_input works out the source and index, and store_read_input then puts them on the
    // object. The SIO variant below differs in its converter and in the two members it fills.
    c.def("setReadDigitalInput", {"value"}, [](Args& a) -> py::object {
        Ref r = own(set_read_input(a[0], a[1], int_val));
        store_read_input(a[0], r, "_digitalInput", "diIndex");
        return py::none();
    });
    // The flag picks the input: false reads the digital input, true the SIO input.
    c.def("readDigitalInput", {}, [](Args& a) { return read_input(a[0], false); });
    c.def("setReadSioInput", {"value"}, [](Args& a) -> py::object {
        Ref r = own(set_read_input(a[0], a[1], int_bytes_val));
        store_read_input(a[0], r, "pdIn", "pdIndex");
        return py::none();
    });
    c.def("readSioInput", {}, [](Args& a) { return read_input(a[0], true); });
    // The core holds no event status of its own: it asks its master about its port. The facade
    // puts its communication check in front, so an unplugged device is refused there before this
    // lookup.
    c.def("getStatusEventAvailable", {},
          [](Args& a) {
              Ref master = at(a[0], "master"), port = at(a[0], "port");
              return call(master, "getStatusEventAvailable", port).object();
          });
    c.def("triggerEvent", {"event", "evtype", "mode", "source", arg("delay") = 0},
          [](Args& a) { return trigger_event(a[0], a[1], a[2], a[3], a[4], a[5]); }, "Trigger event");
    // Returns the source and index without storing them. The two public setters above do the
    // storing.
    c.def("_setReadInput", {"value", "conv"}, [](Args& a) { return set_read_input(a[0], a[1], a[2]); });
    c.def("_readDigitalInput", {"stat", arg("sio") = false},
          [](Args& a) { return read_input(a[0], is_true(a[2])); });

    // Identification and self-description
    c.def("getDeviceInfo", {arg("identIndexes") = ident, arg("data") = py::none()},
          [](Args& a) { return device_info(a[0], a[1], a[2]); });
    c.def("matchIdentifier", {"text", arg("identIndexes") = ident},
          [](Args& a) -> py::object { return py::bool_(match_identifier(a[0], a[1], a[2])); });
    c.def("_getInfo", {"name"}, [](Args& a) { return info_text(a[0], a[1]); });
    c.def("__repr__", {}, [](Args& a) { return info_text(a[0], nm("SimCore")); });

    // Members held by the C++ state.
    c.property(
        "data", [](Args& a) -> py::object { return store_dict(state(a[0]).store); },
        [](Args& a) -> py::object {
            store_from(state(a[0]).store, a[1]);
            return py::none();
        });
    // Same shape as `data`, but over the pending store, so data of a block write can be seen and
    // replaced apart from the device's stored parameters.
    c.property(
        "_blockWriteData", [](Args& a) -> py::object { return store_dict(state(a[0]).pending); },
        [](Args& a) -> py::object {
            store_from(state(a[0]).pending, a[1]);
            return py::none();
        });
    // Held as a plain integer in C++ and turned into a Python value on each read. Assigning None
    // stores kNoState.
    c.property(
        "_dsState", [](Args& a) { return state_value(state(a[0]).ds_state); },
        [](Args& a) -> py::object {
            state(a[0]).ds_state = state_from(a[1]);
            return py::none();
        });
    c.property(
        "_blockparamState", [](Args& a) { return state_value(state(a[0]).bp_state); },
        [](Args& a) -> py::object {
            state(a[0]).bp_state = state_from(a[1]);
            return py::none();
        });
    // Makes a read/write property over one number of the BLOB channel. The accessors are captured
    // by value because they live on in the class, while `c` is needed just during this call. Each
    // setter receives a long long and narrows it to its field's own type.
    auto int_member = [&c](const char* name, auto getter, auto setter) {
        c.property(
            name, [getter](Args& a) -> py::object { return py::int_(getter(state(a[0]).blob)); },
            [setter](Args& a) -> py::object {
                setter(state(a[0]).blob, to_ll(a[1]));
                return py::none();
            });
    };
    int_member("_blobId", [](BlobChannel& b) { return b.id; }, [](BlobChannel& b, long long v) { b.id = static_cast<int>(v); });
    int_member("_blobState", [](BlobChannel& b) { return b.state; },
               [](BlobChannel& b, long long v) { b.state = static_cast<int>(v); });
    int_member("_blobPointer", [](BlobChannel& b) { return b.pointer; },
               [](BlobChannel& b, long long v) { b.pointer = static_cast<long>(v); });
    int_member("_maxIsduSize", [](BlobChannel& b) { return b.max_isdu; },
               [](BlobChannel& b, long long v) { b.max_isdu = static_cast<long>(v); });
    c.property(
        "_blobChunkDuration", [](Args& a) -> py::object { return py::float_(state(a[0]).blob.chunk_duration); },
        [](Args& a) -> py::object {
            state(a[0]).blob.chunk_duration = as_double(a[1]);
            return py::none();
        });
    // Reading gives a new dict of bytes by id. Assigning replaces the whole map and does not merge
    // into it.
    c.property(
        "_blobData", [](Args& a) -> py::object { return int_map(state(a[0]).blob.data); },
        [](Args& a) -> py::object {
            // Filled completely before it is moved into place, so an entry that cannot be
            // converted raises and leaves the old map as it was.
            std::map<int, Bytes> fresh;
            // The sign of an id is dropped: assigning {-3: b"x"} stores the bytes under 3. If both
            // 3 and -3 are given, the later one in the mapping wins.
            for (auto& [k, v] : items(a[1])) fresh[std::abs(static_cast<int>(to_ll(k)))] = buffer_bytes(v);
            state(a[0]).blob.data = std::move(fresh);
            return py::none();
        });
    // Unlike `_blobData`, the keys keep their sign here, so -3 and 3 are separate entries. The new
    // map is again completed before it replaces the old one.
    c.property(
        "_maxBlobSize",
        [](Args& a) -> py::object {
            py::dict d;
            for (const auto& [k, v] : state(a[0]).blob.max_size) d[py::int_(k)] = py::int_(v);
            return d;
        },
        [](Args& a) -> py::object {
            std::map<int, long long> fresh;
            for (auto& [k, v] : items(a[1])) fresh[static_cast<int>(to_ll(k))] = to_ll(v);
            state(a[0]).blob.max_size = std::move(fresh);
            return py::none();
        });
    // Needs the finished class. The kind given here is the one the facade's fast check asks for
    // when it looks up a core's holder.
    register_holder_class(c.finish(), kCoreKind);
}

}  // namespace tv::sim
