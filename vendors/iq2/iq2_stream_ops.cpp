// Iq2MasterDriver: the streaming limits and the start of software streaming.
#include "vendors/iq2/iq2_master_ops.hpp"

#include "common/family/family.hpp"

namespace tv::iq2 {

namespace stream_ops {

using namespace family;
using namespace master_ops;

bool is_windows() {
    Ref platform = Ref::steal(PyImport_ImportModule("platform"));
    Ref name = call0(platform, N("system"));
    Ref win = text_ref("Windows");
    return compare(name, win, Py_EQ);
}

py::object streaming_spec() {
    return py::make_tuple(2147483647, 1, -1, is_windows() ? 50 : 1);
}

// streamProcessDataStartCmd(self, port, sampleTimeMs=100, timedSampling=None)
py::object stream_start(Args& a) {
    py::handle self = a[0];
    Ref spec = call0(self, N("getStreamingSpec"));
    Ref items = Ref::steal(PySequence_Tuple(spec.get()));
    if (PyTuple_GET_SIZE(items.get()) != 4) throw Error("ValueError", "streaming spec must hold four values");
    PyObject* s = items.get();
    Ref checked = call_method(self, N("_checkStreamSetup"), a[2], py::handle(PyTuple_GET_ITEM(s, 1)),
                              py::handle(PyTuple_GET_ITEM(s, 0)), py::handle(PyTuple_GET_ITEM(s, 2)),
                              py::handle(PyTuple_GET_ITEM(s, 3)), a[3]);
    Ref got = Ref::steal(PySequence_Tuple(checked.get()));
    if (PyTuple_GET_SIZE(got.get()) < 3) throw Error("ValueError", "stream set-up check must give three values");
    if (!is_true(PyTuple_GET_ITEM(got.get(), 2))) throw Error("NotSupportedError", "IQ2: only SW streaming available");
    Ref ms = Ref::steal(PyNumber_Multiply(PyTuple_GET_ITEM(got.get(), 0), PyTuple_GET_ITEM(got.get(), 1)));
    Ref minus = int_ref(-1);
    return Ref::steal(PyTuple_Pack(2, minus.get(), ms.get())).object();
}

}  // namespace stream_ops

void add_iq2_stream_ops(family::Bodies& b) {
    using namespace stream_ops;
    b["getStreamingSpec"] = [](Args&) -> py::object { return streaming_spec(); };
    b["streamProcessDataStartCmd"] = stream_start;
}

}  // namespace tv::iq2
