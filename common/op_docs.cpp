#include "common/op_docs.hpp"

#include "common/pyutil.hpp"

#include <cstring>

namespace tv {

namespace op_docs {

using R = DocRole;

// What an operation does, what it gives back and what a caller should be ready to catch.
struct OpText {
    R role;
    const char* name;
    const char* what;
    const char* returns;
    const char* raises;
};

// What an argument means: for one operation of one layer, for every operation of a layer
// (name nullptr) or everywhere (role None).
struct ArgText {
    R role;
    const char* op;
    const char* arg;
    const char* text;
};

constexpr const char* LINE_FAILED = "TimeoutError when the master does not answer in time; OSError when the network "
                                    "or serial port fails.";

const OpText OPS[] = {
    // Base drivers: one per family, discovers and opens masters.
    {R::Base, "__init__", "Make the family's base driver: it discovers and opens that family's masters.",
     "None; the object made is the base driver, which close() releases with the masters it opened.",
     "DriverException \"<driver name> already active.\" when this family already has a base driver (close it "
     "first); ValueError or TypeError for options of a wrong kind."},
    {R::Base, "discover", "Search for masters of this family, or ask the one at address.",
     "one IoddMasterBridge when a given address answered, otherwise a list of IoddMasterBridge records "
     "(possibly empty); give one to getMaster.",
     "NotImplementedYet where the family has no discovery; DriverException when the search cannot run (no "
     "permission to ping, a bad interface); OSError when the network or serial port fails."},
    {R::Base, "getMaster", "Open the master driver of the master at target.",
     "the new master driver, connected when connect is true; the simulation base driver gives back its "
     "master driver of that name.",
     "DriverException \"<driver name> master already active for \"<address>\"\" when a master driver for that "
     "address exists, even a disconnected one (close() the base driver, or connect() that master again); "
     "CouldNotOpenMasterException when the master cannot be opened or a simulated name is unknown; TimeoutError or "
     "OSError on a failed line."},
    {R::Base, "connect", "Open and connect the master at target: getMaster(target, options, connect=True).",
     "the connected master driver.", "as getMaster."},
    {R::Base, "close",
     "Close the base driver: disconnect and drop its masters, release its sockets, ports and threads, and "
     "leave the registry, so that a new base driver of the family can be made.",
     "None.", "nothing for masters already disconnected; a failure of the transport passes unchanged."},
    // Master drivers: one per opened master.
    {R::Master, "__init__",
     "Make the master driver of one master (a base driver's getMaster makes it for you). Its attribute "
     "commands holds the family's master commands (help(master.commands) lists them).",
     "None; the object made is the master driver: disconnect() ends its connection, the base "
     "driver's close() drops it.",
     "DriverException \"<driver name> master already active for \"<address>\"\" when the address has a master "
     "driver already; with connect, what connect raises."},
    {R::Master, "connect",
     "Connect to the master: open the transport, read its information and port modes, and set the ports up.",
     "None.",
     "DriverException \"Master already connected\" when it is; CouldNotOpenMasterException when it does not "
     "answer; TimeoutError or OSError on a failed line."},
    {R::Master, "disconnect",
     "Disconnect from the master: stop its stream and event timer, set the ports to the option "
     "disconnectPortMode when given and close the transport. The master driver stays known to its base driver: "
     "connect() reopens it, the base driver's close() drops it.",
     "None.",
     "DriverException \"Master <address> already disconnected.\" when it is; VarneloException \"Master has "
     "active connections to devices: ...\" while device drivers are connected, unless force is true."},
    {R::Master, "read", "Read a parameter (ISDU index, subindex) of the device on a port.",
     "the data as a bytes-like object.",
     "IOLinkException (its code) when the device or master refuses; MasterNotConnectedException when the "
     "master is not connected; ValueError or TypeError for an argument out of range; "},
    {R::Master, "write", "Write data to a parameter (ISDU index, subindex) of the device on a port.",
     "0 on success.",
     "IOLinkException (its code) when the device or master refuses; MasterNotConnectedException when the "
     "master is not connected; ValueError or TypeError for an argument out of range; "},
    {R::Master, "readProcessData", "Read the input process data of a port, or of a list of ports.",
     "the data as a bytes-like object; a list of them for a list of ports.",
     "MasterNotConnectedException when the master is not connected; "},
    {R::Master, "writeProcessData", "Write the output process data of a port, or of a list of ports.",
     "0 on success (families differ: None or the reply code).",
     "MasterNotConnectedException when the master is not connected; ValueError or TypeError for data of a wrong "
     "kind or length; "},
    {R::Master, "readEvent", "Read the oldest waiting event of a port, or of any port when port is None.",
     "(port, event, dio): event is a tuple that starts (code, type, mode, source); (None, None, False) when "
     "no event is waiting.",
     "NotImplementedYet where the masters carry no events (Nubix); MasterNotConnectedException when the master "
     "is not connected; "},
    {R::Master, "getMasterInfo", "Read the master's identity and state.",
     "a dict with \"Vendor\", \"Vendor Name\", \"Product Name\", \"Number Of Ports\", the serial number, "
     "firmware and the family's own entries.",
     "MasterNotConnectedException when the master is not connected; "},
    {R::Master, "streamProcessDataStart",
     "Start sampling the input process data of a port every sampleTimeMs milliseconds on a timer thread, into "
     "a stream table and, with filename, a tab-separated file; streamProcessDataStop ends it.",
     "None.",
     "VarneloException \"Process data streaming already running\" when a stream runs; ValueError for a sample "
     "time of 0 or less; MasterNotConnectedException when the master is not connected; OSError when the file "
     "cannot be opened."},
    {R::Master, "streamProcessDataStop",
     "Stop the stream once maxNumber samples or maxDurationSecs seconds are in (both 0: at once).",
     "the recorded samples as a Halvix.ProcessDataStreamTable (columns \"time\" and the data).",
     "VarneloException \"Process data streaming not started. Please start first.\" when no stream runs."},
    {R::Master, "streamProcessDataEstimatedTime",
     "How long the running stream still takes to reach maxNumber samples or maxDurationSecs seconds.",
     "the seconds left (float).", "nothing of its own."},
    {R::Master, "createSimDevice", "Plug a simulated device into a port of this simulated master.",
     "the device driver of the new device (a _KavrelSim.Sim); bind it to the description and connect() it.",
     "DriverException when the port does not exist or already holds a device."},
    // Device drivers: one per port with a device.
    {R::Device, "__init__",
     "Make the device driver of one port of a master driver (master.getDriverType() names the class).",
     "None; the object made is the device driver: connect() it before use.",
     "nothing of its own: connect() finds out whether a device answers."},
    {R::Device, "connect", "Connect to the device on the driver's port: set the port up and read its page 1.",
     "True when the device answered.",
     "DriverException \"Device not found\" when no device answers on the port; MasterNotConnectedException "
     "when the master is not connected; "},
    {R::Device, "disconnect", "Disconnect from the device and take the port out of the registry.", "None.",
     "DriverException when the master refuses the port's disconnect mode."},
    {R::Device, "read", "Read a parameter (ISDU index, subindex) of the device.",
     "the data as a bytes-like object.",
     "IOLinkException (its code) when the device refuses; NotConnectedException when the driver is not "
     "connected; "},
    {R::Device, "write", "Write data to a parameter (ISDU index, subindex) of the device.", "0 on success.",
     "IOLinkException (its code) when the device refuses; NotConnectedException when the driver is not "
     "connected; "},
    {R::Device, "readProcessData", "Read the device's input process data.", "the data as a bytes-like object.",
     "NotConnectedException when the driver is not connected; "},
    {R::Device, "writeProcessData", "Write the device's output process data.", "what the master's "
     "writeProcessData gives (0 on success).",
     "NotConnectedException when the driver is not connected; ValueError or TypeError for data of a wrong kind; "},
    {R::Device, "readEvent", "Read the oldest waiting event of the device's port.",
     "(port, event, dio): event is a tuple that starts (code, type, mode, source); (None, None, False) when "
     "no event is waiting.",
     "NotImplementedYet where the masters carry no events (Nubix); "},
    {R::Device, "streamProcessDataStart",
     "Start sampling the device's input process data every sampleTimeMs milliseconds, into a stream table and, "
     "with filename, a tab-separated file; streamProcessDataStop ends it.",
     "None.", "as the master's streamProcessDataStart."},
    {R::Device, "streamProcessDataStop",
     "Stop the device's stream once maxNumber samples or maxDurationSecs seconds are in (both 0: at once).",
     "the recorded samples as a Halvix.ProcessDataStreamTable (columns \"time\" and the data).",
     "as the master's streamProcessDataStop."},
    {R::Device, "streamProcessDataEstimatedTime",
     "How long the device's stream still takes to reach maxNumber samples or maxDurationSecs seconds.",
     "the seconds left (float).", "nothing of its own."},
    {R::Device, "triggerEvent", "Make the simulated device raise an event, as a real device would.", "None.",
     "ValueError or TypeError for a code, type, mode or source of a wrong kind."},
};

// Texts ending in "; " go on with the failed-line text.
const ArgText ARGS[] = {
    // Base drivers.
    {R::Base, "__init__", "driverPaths", "the host's driver folders (kept, not searched)."},
    {R::Base, "__init__", "options",
     "the base driver's own options, flat ({\"timeout\": 2.0}); the user's guide lists each family's."},
    {R::Base, "__init__", "portNumbering", "non-zero: device identities count ports from 1."},
    {R::Base, "discover", "address",
     "one address (IP address, serial port, Bluetooth address, simulated name); None searches them all."},
    {R::Base, "discover", "options", "discovery options, flat ({\"addrCheck\": False}, {\"usbIds\": [[vid, pid]]})."},
    {R::Base, "discover", "match",
     "match options: the USB families take {\"serial\": ..., \"usbpid\": ...} to narrow the ports; None: no "
     "narrowing."},
    {R::Base, "discover", "info", "USB families: the port records to look at instead of the listed ports."},
    {R::Base, "discover", "noLock", "True when the caller already holds the base driver's lock."},
    {R::Base, "discover", "macStart", "the MAC address prefix of the masters to look for; None: all."},
    {R::Base, nullptr, "target", "the master's address as discover gives it, or an IoddMasterBridge from discover."},
    {R::Base, nullptr, "options",
     "driver options nested under the driver name ({\"TMG-IP\": {\"activatePorts\": \"off\"}}) or a "
     "Halvix.DriverOptions; options given flat are ignored."},
    {R::Base, nullptr, "connect", "True: connect the master before returning it."},
    // Master drivers.
    {R::Master, "__init__", "baseDrv", "the family's base driver."},
    {R::Master, "__init__", "address", "the master's address (IP address, serial port, Bluetooth address or name)."},
    {R::Master, "__init__", "connect", "True: connect at once."},
    {R::Master, "__init__", "numPorts", "the number of ports of the simulated master."},
    {R::Master, "__init__", "masterEventMode", "the style of its master events: \"TMG\", \"IFM\" or \"STD\"."},
    {R::Master, nullptr, "options",
     "the master's options, flat ({\"activatePorts\": \"off\"}), as getMaster hands them on; None: defaults."},
    {R::Master, "connect", "check", "True: only check that the master answers."},
    {R::Master, "connect", "activatePorts", "set the ports up as the options say (the option \"activatePorts\" \"off\" "
     "leaves them)."},
    {R::Master, "disconnect", "options",
     "disconnect options, flat ({\"disconnectPortMode\": ...}), or None."},
    {R::Master, "disconnect", "force", "True: disconnect the device drivers of its ports first instead of refusing."},
    {R::Master, "disconnect", "removeDriverOrigin", "True when the registry removes the master itself."},
    {R::Master, "disconnect", "check", "True: the end of a connect(check=True); the ports are left as they are."},
    {R::Master, nullptr, "port", "the port, counted from 0 (port 0 is the one labelled \"1\")."},
    {R::Master, "readEvent", "port", "the port, counted from 0; None: any port."},
    {R::Master, "streamProcessDataStop", "port", "the port of the stream; None: the running stream."},
    {R::Master, "streamProcessDataEstimatedTime", "port", "the port of the stream; None: the running stream."},
    {R::Master, nullptr, "ports", "a port (from 0), or a list of ports."},
    {R::Master, nullptr, "stat", "a statistics record to add the time to, or None."},
    {R::Master, nullptr, "iodd", "the host API's device object, or None."},
    {R::Master, "createSimDevice", "iodd",
     "the device description the device answers from (examples/sim_iodd.py has a small one)."},
    {R::Master, "readEvent", "timeout", "seconds to wait for an event; 0 does not wait."},
    {R::Master, "readEvent", "store", "True: also keep the event in the event collection."},
    {R::Master, "readProcessData", "idx", "the object read (Turck: 0x07, the process data in)."},
    // Device drivers.
    {R::Device, "__init__", "master", "the master driver of the port."},
    {R::Device, "__init__", "port", "the port, counted from 0."},
    {R::Device, "__init__", "iodd", "the device description (host API object), or None."},
    {R::Device, "__init__", "baseDrv", "the simulation base driver; None: the master's."},
    {R::Device, "__init__", "content", "True: only make the object, neither register nor plug it in."},
    {R::Device, nullptr, "options", "driver options, flat, or None."},
    {R::Device, nullptr, "iodd", "the host API object of the connection, or None."},
    {R::Device, "triggerEvent", "event", "the event code (0 to 0xFFFF)."},
    {R::Device, "triggerEvent", "evtype", "a Kavrel.EventType."},
    {R::Device, "triggerEvent", "delay", "seconds to wait before the event is raised; 0: at once."},
    {R::Device, "triggerEvent", "mode", "a Kavrel.EventMode."},
    {R::Device, "triggerEvent", "source", "a Kavrel.EventSource."},
    // Every layer.
    {R::None, nullptr, "index", "the ISDU index (0 to 65535)."},
    {R::None, nullptr, "subIdx", "the subindex; 0 is the whole parameter."},
    {R::None, "write", "data", "the bytes to write (bytes, bytearray or a list of ints)."},
    {R::None, "read", "data", "a simulated device's source of the value; the others ignore it."},
    {R::None, nullptr, "simAccessRightsCheck", "a simulated device checks the access rights; the others ignore it."},
    {R::None, nullptr, "simWriteValueCheck", "a simulated device checks the value; the others ignore it."},
    {R::None, nullptr, "noLock", "True when the caller already holds the master's lock."},
    {R::None, nullptr, "pdOut", "the output process data (bytes, bytearray or a list of ints)."},
    {R::None, nullptr, "filename",
     "a file to write the samples to (tab-separated), a plot configuration or a callback; None: the table only."},
    {R::None, nullptr, "sampleTimeMs", "milliseconds between samples (above 0)."},
    {R::None, nullptr, "timedSampling", "the master's own timed sampling: None automatic, True on, False off."},
    {R::None, "streamProcessDataStart", "iodd", "the device description that decodes the samples; None: raw bytes."},
    {R::None, nullptr, "format", "the time format of the file; \"\": the package's own."},
    {R::None, nullptr, "append", "True: append to an existing file."},
    {R::None, nullptr, "plot", "a list of live plot settings, or None."},
    {R::None, nullptr, "callback", "called with each sample, or None."},
    {R::None, nullptr, "matlabFieldNaming", "True: name the fields as MATLAB accepts them."},
    {R::None, nullptr, "readNamedValues", "None: the default; True: named values; False: plain numbers."},
    {R::None, nullptr, "maxPlotRows", "the most rows of sub-plots, or None."},
    {R::None, nullptr, "plotFigKwArgs", "further keywords: settings of the plot figure."},
    {R::None, nullptr, "maxNumber", "the samples to take before stopping; 0: no limit."},
    {R::None, nullptr, "maxDurationSecs", "the seconds to run before stopping; 0: no limit."},
};

bool same(const char* a, const std::string& b) { return a && b == a; }

const OpText* op_text(R role, const std::string& name) {
    for (const OpText& t : OPS)
        if (t.role == role && same(t.name, name)) return &t;
    return nullptr;
}

const char* arg_text(R role, const std::string& op, const std::string& arg) {
    const ArgText* best = nullptr;
    int best_rank = -1;
    for (const ArgText& t : ARGS) {
        if (!same(t.arg, arg)) continue;
        if (t.role != R::None && t.role != role) continue;
        if (t.op && !same(t.op, op)) continue;
        const int rank = (t.op ? 2 : 0) + (t.role != R::None ? 1 : 0);
        if (rank > best_rank) best = &t, best_rank = rank;
    }
    return best ? best->text : nullptr;
}

std::string with_line(const char* text) {
    const std::size_t n = std::strlen(text);
    if (n >= 2 && text[n - 2] == ';' && text[n - 1] == ' ') return std::string(text) + LINE_FAILED;
    return text;
}

// `text` in lines of at most 100 characters, each after `indent` spaces (the first after `first`).
std::string wrapped(const std::string& first, const std::string& text, std::size_t indent) {
    constexpr std::size_t width = 100;
    const std::string pad(indent, ' ');
    std::string out = first;
    std::size_t col = first.size();
    bool fresh = first.empty();
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t j = text.find(' ', i);
        if (j == std::string::npos) j = text.size();
        const std::size_t len = j - i;
        if (!fresh && col + 1 + len > width) {
            out += "\n" + pad;
            col = indent;
            fresh = true;
        }
        if (!fresh) {
            out += ' ';
            ++col;
        }
        out.append(text, i, len);
        col += len;
        fresh = false;
        i = j + 1;
    }
    return out + "\n";
}

bool has_base(py::handle cls, const char* root) {
    py::object mro = getattr_or_null(cls, "__mro__");
    if (!mro) return false;
    for (py::handle c : mro) {
        py::object name = getattr_or_null(c, "__name__");
        py::object module = getattr_or_null(c, "__module__");
        if (name && module && str_of(name) == root && str_of(module) == "tarnvik.base._KavrelBase") return true;
    }
    return false;
}

bool ends_with(const std::string& s, const char* tail) {
    const std::size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace op_docs

DocRole doc_role(const std::string& class_name, const py::tuple& bases) {
    using namespace op_docs;
    if (ends_with(class_name, "BaseDriver")) return DocRole::Base;
    if (ends_with(class_name, "MasterDriver")) return DocRole::Master;
    if (class_name == "Kavrel") return DocRole::Device;
    for (py::handle b : bases) {
        if (has_base(b, "IoddBaseDriver")) return DocRole::Base;
        if (has_base(b, "IoddMasterDriver")) return DocRole::Master;
        if (has_base(b, "Kavrel")) return DocRole::Device;
    }
    return DocRole::None;
}

std::string op_doc(DocRole role, const std::string& name, const std::vector<Param>& params) {
    using namespace op_docs;
    if (role == DocRole::None) return {};
    const OpText* t = op_text(role, name);
    if (!t) return {};
    std::string doc = wrapped("", t->what, 0);
    doc += "\nArguments:\n";
    std::size_t listed = 0;
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Param& p = params[i];
        if (p.kind == Param::KwOnly) continue;
        if (i == 0 && p.kind == Param::Plain && (p.name == "self" || p.name == "cls")) continue;
        const char* text = arg_text(role, name, p.name);
        if (!text && p.kind != Param::Plain) text = "passed on unchanged.";
        if (!text) text = "see the user's guide.";
        const char* star = p.kind == Param::VarArgs ? "*" : p.kind == Param::VarKw ? "**" : "";
        doc += wrapped("    " + std::string(star) + p.name + ":", text, 8);
        ++listed;
    }
    if (!listed) doc += "    none.\n";
    doc += "\nReturns:\n" + wrapped("   ", t->returns, 4) + "\nRaises:\n" + wrapped("   ", with_line(t->raises), 4);
    doc.pop_back();
    return doc;
}

}  // namespace tv
