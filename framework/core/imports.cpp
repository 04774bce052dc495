/*
 * Loads the Python modules the framework works with and stores them as attributes of the framework
 * module, where code such as the plot back end finds them again through `fw()`. The framework
 * module is registered first, then the plain imports run, and a failure there ends the binding
 * with the Python error. Optional libraries sit in `try` blocks that turn an ImportError into a
 * None attribute or an absent one.
 */
#include "framework/bind.hpp"
#include "framework/core/class_util.hpp"

namespace tv::framework {

namespace {

// For a dotted name this gives the last module of the path, so "matplotlib.pyplot" yields pyplot
// itself and not the top package.
py::object import(const char* name) { return py::module_::import(name); }

// Subclasses match too, so ModuleNotFoundError counts. An error of another kind, raised while a
// library initialises, is rethrown by the callers.
bool is_import_error(py::error_already_set& e) { return e.matches(PyExc_ImportError); }


}  // namespace

void bind_imports(py::module_& m) {
    set_framework_module(m);
    py::object sys = import("sys");
    py::object platform = import("platform");
    m.attr("sys") = sys;
    m.attr("platform") = platform;
    // COM packages read this flag when they set up a thread: the multithreaded apartment.
    if (platform.attr("system")().equal(py::str("Windows"))) sys.attr("coinit_flags") = 0;

    m.attr("IntEnum") = import("enum").attr("IntEnum");
    m.attr("Enum") = import("enum").attr("Enum");
    m.attr("deque") = import("collections").attr("deque");
    import("xml.etree.ElementTree");
    // The import above loads the submodule and hangs it on its package; importing `xml.etree`
    // alone does not promise the attribute.
    m.attr("ElementTree") = import("xml.etree").attr("ElementTree");
    for (const char* name : {"math", "ctypes", "inspect", "types", "socket", "os", "json", "time", "datetime",
                             "threading", "ipaddress", "shutil", "tempfile", "csv", "traceback", "warnings", "struct",
                             "queue", "asyncio", "functools"})
        m.attr(name) = import(name);

    // Bluetooth LE is optional: a missing library leaves the scanner None.
    try {
        m.attr("BleakScanner") = from_import("bleak", "BleakScanner");
        m.attr("BleakClient") = from_import("bleak", "BleakClient");
        m.attr("BleakError") = from_import("bleak.exc", "BleakError");
    } catch (py::error_already_set& e) {
        if (!is_import_error(e)) throw;
        // BleakClient and BleakError may stay unset here, so test the scanner for None before
        // touching them.
        m.attr("BleakScanner") = py::none();
    }
    // A block of its own, so that failing to get this one class leaves the three names above as
    // they are.
    try {
        m.attr("BleakBluetoothNotAvailableError") = from_import("bleak.exc", "BleakBluetoothNotAvailableError");
    } catch (py::error_already_set& e) {
        if (!is_import_error(e)) throw;
        m.attr("BleakBluetoothNotAvailableError") = py::none();
    }

    for (const char* name : {"isodate", "psutil", "bitstring", "urllib3", "getmac"}) m.attr(name) = import(name);
    import("icmplib.ping");
    m.attr("icmplib") = import("icmplib");

    try {
        m.attr("matplotlib") = import("matplotlib");
        m.attr("plt") = import("matplotlib.pyplot");
        m.attr("FuncAnimation") = from_import("matplotlib.animation", "FuncAnimation");
        m.attr("Figure") = from_import("matplotlib.figure", "Figure");
        m.attr("FuncFormatter") = from_import("matplotlib.ticker", "FuncFormatter");
    } catch (py::error_already_set& e) {
        if (!is_import_error(e)) throw;
        // A module that was not found stays silent. Another ImportError, such as a shared library
        // that fails to load, is reported as a warning below.
        const bool missing = e.matches(PyExc_ModuleNotFoundError);
        std::string text = str_of(py::str(e.value()));
        // Resets what the block may already have set: if pyplot fails, `matplotlib` was assigned
        // two lines earlier and must not look usable.
        m.attr("matplotlib") = py::none();
        m.attr("plt") = py::none();
        if (!missing) import("warnings").attr("warn")("Failed to import matplotlib: " + text);
    }

    // Serial ports are optional; the USB transport checks for the name when it is used.
    try {
        import("serial.tools.list_ports");
        m.attr("serial") = import("serial");
    } catch (py::error_already_set& e) {
        if (!is_import_error(e)) throw;
    }

    m.attr("Halvix") = import("tarnvik.base.Halvix");
    m.attr("IS_DARWIN") = py::bool_(platform.attr("system")().equal(py::str("Darwin")));
}

}  // namespace tv::framework
