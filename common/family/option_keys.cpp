#include "common/family/option_keys.hpp"

#include "common/pyutil.hpp"

#include <algorithm>
#include <map>

namespace tv::family {

namespace {

using Keys = std::vector<std::string>;

// Read by every base driver (`IoddBaseDriver.refreshOptions`), and by every base driver on IP (`EthBaseDriver`).
const Keys ok_base = {"debugEventTimer"};
const Keys ok_eth = {"interfaces", "netmask"};
// Read by every master: its constructor, `connect`, the port activation and `disconnect`.
const Keys ok_master = {"activatePorts", "eventCollectionSize", "eventCheckPeriod", "disconnectPortMode",
                        "checkDevSetPortRepeats", "onlyConnected", "DSconfig", "portMode"};
// A USB discovery hands its options, with the port's "serial" and "special", to each master it opens.
const Keys ok_usb_master = {"timeout", "receiveRetries", "serial", "special", "addrCheck"};
const Keys ok_tmg_master = {"connectRetries", "portDetectionFailure", "useBasicDriver"};
const Keys ok_tcp_master = {"tcpTimeout", "sendRetries", "receiveRetries"};
const Keys ok_sim_master = {"onlyActive", "identIndexes", "newPort"};

Keys join(std::initializer_list<const Keys*> parts) {
    Keys out;
    for (const Keys* p : parts) out.insert(out.end(), p->begin(), p->end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

struct Table {
    Keys base, master;
};

const std::map<std::string, Table>& tables() {
    static const auto* t = [] {
        auto* m = new std::map<std::string, Table>;
        const Keys sim_master = join({&ok_master, &ok_sim_master});
        const Keys sim_base = {"initMaster", "masterEventMode"};
        // The simulation base driver hands its options to the master it makes.
        (*m)["Sim"] = {join({&ok_base, &sim_base, &sim_master}), join({&sim_base, &sim_master})};
        const Keys usb_master = join({&ok_master, &ok_usb_master});
        (*m)["TMG-USB"] = {join({&ok_base}), join({&usb_master, &ok_tmg_master})};
        (*m)["ifm-USB"] = {join({&ok_base}), usb_master};
        const Keys iq2_usb = {"usbIds"};
        (*m)["IQ2-USB"] = {join({&ok_base}), join({&usb_master, &iq2_usb})};
        const Keys tmg_ip = {"timeout", "discoverRetries", "httpTimeout"};
        const Keys tmg_master = join({&ok_master, &ok_tmg_master});
        (*m)["TMG-IP"] = {join({&ok_base, &ok_eth, &tmg_ip}), tmg_master};
        (*m)["Balluff"] = {join({&ok_base, &ok_eth, &tmg_ip}), tmg_master};
        const Keys ifm_ip = {"timeout", "httpTimeout", "eventListenerPort", "maxConnections",
                             "eventListenerMaxConnections", "discoverTimeout", "maxNumParallelDiscoveries",
                             "smobEnabled", "timersEnabled"};
        (*m)["ifm-IP"] = {join({&ok_base, &ok_eth, &ifm_ip}), join({&ok_master})};
        const Keys turck = {"readRetries"};
        (*m)["Turck-IP"] = {join({&ok_base, &ok_eth}), join({&ok_master, &ok_tcp_master, &turck})};
        const Keys rest = {"timeout", "maxConnections", "discoverTimeout", "eventReadLatest"};
        (*m)["REST-IP"] = {join({&ok_base, &ok_eth, &rest}), join({&ok_master})};
        const Keys iq2_ip = {"timeout"};
        (*m)["IQ2-IP"] = {join({&ok_base, &ok_eth, &iq2_ip}), join({&ok_master, &ok_tcp_master})};
        const Keys nubix_ip = {"timeout", "sendRetries", "receiveRetries", "discoverRetries"};
        const Keys nubix_master = {"connectRetries"};
        (*m)["nubix-IP"] = {join({&ok_base, &ok_eth, &nubix_ip}), join({&ok_master, &nubix_master})};
        const Keys ble = {"timeout", "discoverTimeout", "connectTimeout"};
        (*m)["nubix-BLE"] = {join({&ok_base, &ble}), join({&ok_master})};
        return m;
    }();
    return *t;
}

// "general", a family's name or its lower-case form: a section of a store.
bool names_section(const std::string& key) {
    if (key == "general") return true;
    for (const auto& [name, table] : tables()) {
        if (key == name) return true;
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (key == lower) return true;
    }
    return false;
}

// The family name of a driver object, or empty when it gives none (its `driverName` fails or is no text).
std::string family_of(py::handle driver) {
    PyObject* name = PyObject_CallMethod(driver.ptr(), "driverName", nullptr);
    if (!name) {
        PyErr_Clear();
        return {};
    }
    Ref held = Ref::steal(name);
    if (!PyUnicode_Check(name)) return {};
    const char* text = PyUnicode_AsUTF8(name);
    if (!text) {
        PyErr_Clear();
        return {};
    }
    return text;
}

}  // namespace

const std::vector<std::string>& known_options(const std::string& name, OptionPlace place) {
    static const Keys none;
    auto it = tables().find(name);
    if (it == tables().end()) return none;
    return place == OptionPlace::Base ? it->second.base : it->second.master;
}

void warn_unknown_options(py::handle driver, OptionPlace place, py::handle options) {
    if (!options.ptr() || !PyDict_Check(options.ptr()) || PyDict_GET_SIZE(options.ptr()) == 0) return;
    const std::string family = family_of(driver);
    const Keys& known = known_options(family, place);
    if (known.empty()) return;
    // One construction hands its dictionary on, through more than one base class and, in the simulation, from
    // the base driver to the master it makes: the keys of one dictionary are told once.
    // The last one is held, so that no other dictionary takes its address while it is the last (GIL held).
    static PyObject* last = nullptr;
    static auto* last_family = new std::string;
    if (last == options.ptr() && *last_family == family) return;
    *last_family = family;
    Py_XSETREF(last, Py_NewRef(options.ptr()));
    // The keys first: the warning filters may run Python code that changes the dictionary.
    Ref keys = Ref::steal(PyDict_Keys(options.ptr()));
    if (!keys) throw py::error_already_set();
    std::string listing;
    for (const std::string& k : known) listing += (listing.empty() ? "'" : ", '") + k + "'";
    const char* where = place == OptionPlace::Base ? "base driver" : "master";
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
        PyObject* key = PyList_GET_ITEM(keys.get(), i);
        if (!PyUnicode_Check(key)) continue;
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(key, &size);
        if (!text) {
            PyErr_Clear();  // a lone surrogate: shown by its repr below
        } else {
            const std::string k(text, static_cast<size_t>(size));
            if (std::binary_search(known.begin(), known.end(), k) || names_section(k)) continue;
        }
        Ref shown = Ref::steal(PyObject_Repr(key));
        if (!shown) throw py::error_already_set();
        const char* shown_text = PyUnicode_AsUTF8(shown.get());
        if (!shown_text) throw py::error_already_set();
        const std::string message = std::string("Unknown option ") + shown_text + " for the " + family + " " + where +
                                    " (ignored); its options are: " + listing;
        if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0) throw py::error_already_set();
    }
}

}  // namespace tv::family
