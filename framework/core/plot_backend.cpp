/*
 * Selects the toolkit that draws plots inside a GUI and offers a sleep that keeps that GUI alive.
 * `set_plot_backend` turns a name, an enum member or a frame object into a requested back end,
 * probes the toolkits for it and stores the outcome in class attributes of the base driver. The
 * canvas test and `plot_sleep` read those attributes later, so the selection is shared by the
 * whole process and not kept per driver.
 */
#include "common/pyutil.hpp"
#include "framework/core/base_driver.hpp"

namespace tv::framework {

namespace {

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The parts are matched against the text of a type, such as `<class 'tkinter.Frame'>`. The quotes
// belong to the match, so a longer class name that merely starts the same way does not count.
// Comparing text needs no toolkit to be imported.
const std::pair<Frame, const char*> kFrameTexts[] = {{TkFrame, "'tkinter.Frame'"},
                                                     {PySide6Frame, "'PySide6.QtWidgets.QFrame'"},
                                                     {Qt6Frame, "'PyQt6.QtWidgets.QFrame'"}};

// `frames` is a bit mask; rows whose bit is not in it are skipped.
bool names_frame(const std::string& text, unsigned frames) {
    for (const auto& [frame, part] : kFrameTexts)
        if ((frames & frame) && contains(text, part)) return true;
    return false;
}

// The text names the exact type of the object, so a subclass of a frame appears under its own
// name.
std::string type_text(py::handle obj) {
    return str_of(py::str(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())))));
}


// Carried through up to three probes of one request. `canvas` is the sign of success: `tk` or `qt`
// may already be set by a probe that failed at a later step.
struct ProbeState {
    py::object tk = py::none();
    py::object qt = py::none();
    py::object canvas;  // null until a probe has fully succeeded
    py::object backend;
    bool automatic = false;
    std::string error;
};

// One back-end probe: toolkit handle, canvas class, switch of the plotting library.
// The library is switched last; a probe whose switch fails leaves no canvas class behind,
// so a back end that was not switched is never selected.
void probe(ProbeState& st, const char* member, const char* toolkit, const char* toolkit_attr, bool is_tk,
           const char* canvas_module, const char* canvas_name, const char* backend_name) {
    py::object canvas;
    try {
        py::object handle = toolkit_attr ? from_import(toolkit, toolkit_attr) : py::module_::import(toolkit);
        (is_tk ? st.tk : st.qt) = handle;
        canvas = from_import(canvas_module, canvas_name);
        fw().attr("matplotlib").attr("use")(backend_name, py::arg("force") = true);
    } catch (py::error_already_set& e) {
        // Only an ImportError counts as "this back end is not available"; anything else goes to
        // the caller.
        if (!e.matches(PyExc_ImportError)) throw;
        st.error = str_of(py::str(e.value()));
        return;
    }
    st.canvas = canvas;
    // Ends an automatic search: with `backend` now a concrete member and `automatic` false, the
    // conditions before the later probes no longer hold.
    st.backend = fw_class("PlotBackendEnum").attr(member);
    st.automatic = false;
}

[[noreturn]] void fail(const std::string& msg) { throw Error("VarneloException", msg); }

}  // namespace

Impl is_type_text(unsigned frames) {
    return [frames](Args& a) -> py::object {
        return py::bool_(names_frame(str_of(py::str(a[0])), frames));
    };
}

Impl is_plot_frame() {
    return [](Args& a) -> py::object {
        return py::bool_(names_frame(type_text(a[0]), TkFrame | PySide6Frame | Qt6Frame));
    };
}

Impl is_plot_canvas() {
    return [](Args& a) -> py::object {
        py::object canvas = base_driver_class().attr("FigureCanvas");
        // `isinstance` against None would raise a TypeError, so a missing canvas class is answered
        // first.
        if (canvas.is_none()) return py::bool_(false);
        return py::bool_(py::isinstance(a[0], canvas));
    };
}

Impl get_plot_backend() {
    return [](Args&) -> py::object { return base_driver_class().attr("_plotBackend"); };
}

Impl set_plot_backend() {
    return [](Args& a) -> py::object {
        py::handle backend = a[0];
        const bool init = py::bool_(py::reinterpret_borrow<py::object>(a[1]));
        py::object cls = base_driver_class();
        py::object enum_cls = fw_class("PlotBackendEnum");
        py::object requested;

        // Strings are matched to member names without regard to case, so "tk" and "Tk" both find
        // TK. Without `init` a value that is no string comes here too and must offer `lower()`.
        if (PyUnicode_Check(backend.ptr()) || !init) {
            py::object lower = backend.attr("lower")();
            for (auto item : enum_cls.attr("__members__").attr("items")()) {
                if (item[py::int_(0)].attr("lower")().equal(lower)) {
                    requested = item[py::int_(1)];
                    break;
                }
            }
            // A null `requested` means that no member matched; it is not Python's None.
            if (!requested) fail("Invalid plot backend: " + str_of(py::str(backend)));
        } else if (py::isinstance(backend, enum_cls)) {
            requested = py::reinterpret_borrow<py::object>(backend);
        } else {
            std::string btype = type_text(backend);
            if (names_frame(btype, TkFrame)) requested = enum_cls.attr("TK");
            else if (names_frame(btype, PySide6Frame)) requested = enum_cls.attr("PySide6");
            else if (names_frame(btype, Qt6Frame)) requested = enum_cls.attr("QT6");
            else fail("Invalid plot frame: " + btype);
        }

        // Asking for the back end already in use is allowed while plots run; only a change is
        // refused.
        if (!requested.is(cls.attr("_plotBackend")) && cls.attr("numStreamPlottingActive")().cast<long long>() > 0)
            fail("Cannot change plot backend while plots are active");

        ProbeState st;
        st.automatic = requested.is(enum_cls.attr("AUTO"));
        st.backend = requested;
        // Outside `init`, AUTO is merely recorded: no toolkit is loaded, and the canvas class and
        // toolkit handles keep their values.
        if (!init && st.automatic) {
            cls.attr("_plotBackend") = requested;
            return py::none();
        }
        const std::string text = str_of(py::str(requested));
        // The search order is Tk, PySide6, Qt6. With AUTO and no Tk, `backend` stays AUTO and
        // `automatic` stays true, so PySide6 is tried next; if that succeeds, `backend` is PySide6
        // and the Qt6 step is skipped.
        if (st.automatic || requested.is(enum_cls.attr("TK"))) {
            probe(st, "TK", "tkinter", nullptr, true, "matplotlib.backends.backend_tkagg", "FigureCanvasTkAgg",
                  "TkAgg");
            // An explicit request ends here with the saved import error, while an automatic one
            // falls through to the next toolkit.
            if (!st.canvas && !st.automatic)
                fail("Please install `Tk` library to use the plot backend " + text + ":\n" + st.error +
                     "\n For Linux install python3-tk package or similar.");
        }
        if (st.automatic || st.backend.is(enum_cls.attr("PySide6"))) {
            probe(st, "PySide6", "PySide6", "QtCore", false, "matplotlib.backends.backend_qtagg",
                  "FigureCanvasQTAgg", "QtAgg");
            if (!st.canvas && !st.automatic)
                fail("Please install `PySide6` library to use the plot backend " + text + ":\n" + st.error);
        }
        if (st.automatic || st.backend.is(enum_cls.attr("QT6"))) {
            probe(st, "QT6", "PyQt6", "QtCore", false, "matplotlib.backends.backend_qtagg", "FigureCanvasQTAgg",
                  "QtAgg");
            if (!st.canvas && !st.automatic)
                fail("Please install `Qt6` library to use the plot backend " + text + ":\n" + st.error);
        }
        if (st.backend.is(enum_cls.attr("AUTO")) || !st.canvas)
            fail("No plot backend found: install tkinter, PySide6 or Qt6");

        // Stored only after a probe has succeeded, so the failures above leave the previous four
        // values in place.
        cls.attr("_plotBackend") = st.backend;
        cls.attr("FigureCanvas") = st.canvas;
        cls.attr("tk") = st.tk;
        cls.attr("QtCore") = st.qt;
        return py::none();
    };
}

Impl plot_sleep() {
    return [](Args& a) -> py::object {
        py::handle secs = a[0];
        bool plotting;
        {
            // The braces drop the class handle before the sleep below.
            py::object cls = base_driver_class();
            plotting = cls.attr("_numPlotApps").cast<long long>() > 0 ||
                       cls.attr("_numStreamPlottingActive").cast<long long>() > 0;
        }
        if (!plotting) {
            // A daemon thread may be ended in the sleep: nothing of pybind11's is alive across it.
            static PyObject* const sleep = interned("sleep");
            Ref time = Ref::from(fw().attr("time"));
            call_method(time, sleep, secs);
            return py::none();
        }
        py::object cls = base_driver_class();
        py::object backend = cls.attr("_plotBackend");
        // Both toolkits take whole milliseconds: 0.25 seconds becomes 250, and a fraction of a
        // millisecond is cut off.
        auto msec = [&] { return py::int_(py::reinterpret_borrow<py::object>(secs) * py::int_(1000)); };
        if (backend.attr("isQt")().cast<bool>()) {
            py::object qtcore = cls.attr("QtCore");
            py::object loop = qtcore.attr("QEventLoop")();
            // The timer is armed before `exec`, which blocks and handles GUI events until the
            // timer calls `quit`.
            qtcore.attr("QTimer").attr("singleShot")(msec(), loop.attr("quit"));
            loop.attr("exec")();
        } else if (backend.attr("isTk")().cast<bool>()) {
            py::object tk = py::getattr(cls, "tk", py::none());
            py::object root = tk.attr("_default_root");
            if (!root.is_none()) {
                // Tk's counterpart of the Qt loop: `wait_variable` handles events until the
                // variable is written, and the callback scheduled beforehand writes 1 to it when
                // the time is up.
                py::object var = tk.attr("IntVar")(py::arg("value") = 0);
                py::object set_one = py::module_::import("functools").attr("partial")(var.attr("set"), 1);
                root.attr("after")(msec(), set_one);
                root.attr("wait_variable")(var);
            } else {
                // Without a root window pyplot does the waiting; it takes seconds, not
                // milliseconds.
                fw().attr("plt").attr("pause")(secs);
            }
        }
        // With the automatic back end no toolkit is selected whose events could be run: return at once.
        return py::none();
    };
}

}  // namespace tv::framework
