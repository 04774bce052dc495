#include "vendors/tmg/tmg_bind.hpp"
#include "vendors/tmg/tmg_ip_parse.hpp"
#include "vendors/tmg/tmg_transport_ops.hpp"

namespace tv::tmg {

namespace {

using namespace bind;

py::object ip_disc_kavrel_base() { return py::module_::import("tarnvik.base._KavrelBase"); }

py::str ip_disc_text(const std::string& s) {
    return py::reinterpret_steal<py::str>(steal_or_throw(PyUnicode_DecodeUTF8(s.data(), s.size(), "strict")).release());
}

// Runs a parse step; bytes that are not UTF-8 raise the interpreter's own decoding error.
template <typename F>
auto ip_disc_decoded(F&& f) -> decltype(f()) {
    try {
        return codec(f);
    } catch (const TextError& e) {
        steal_or_throw(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(e.bytes.data()), e.bytes.size(), "strict"));
        throw Error("UnicodeError", "invalid UTF-8");
    }
}

// (vendor name, product name, product code) of a master's IDs.
std::tuple<py::object, py::object, py::object> ip_disc_names(uint32_t vid, uint32_t did) {
    py::object base = ip_disc_kavrel_base();
    py::int_ v(vid), d(did);
    py::str dflt("unknown");
    py::object vendor = call(base.attr("IoddBaseDriver").attr("_vidToStr"), {v, dflt});
    py::tuple pair = as_tuple(call(base.attr("CommonMasterDriver").attr("_didToNameCode"), {v, d}), "_didToNameCode");
    if (pair.size() != 2) throw Error("ValueError", "_didToNameCode must give (name, code)");
    return {vendor, pair[0], pair[1]};
}

[[noreturn]] void ip_disc_master_error(py::handle address, ByteSpan data) {
    py::bytes b = to_bytes(data);
    raise(call(halvix_attr("MasterException"), {address, b}));
}

// _getMasterInfo(data, address)
py::object ip_disc_get_master_info(py::handle data_obj, py::handle address) {
    const Bytes data = bytes_of(data_obj, "data");
    auto f = ip_disc_decoded([&] { return parse_master_info(data); });
    if (!f) ip_disc_master_error(address, data);
    auto [vendor, product, code] = ip_disc_names(f->vid, f->did);
    py::dict info;
    info["Address"] = address;
    info["Vendor ID"] = py::int_(f->vid);
    info["Device ID"] = py::int_(f->did);
    info["Vendor Name"] = vendor;
    info["Product Name"] = product;
    info["Product Code"] = code;
    info["Firmware Version"] = ip_disc_text(f->firmware);
    info["Stack Version"] = ip_disc_text(f->stack);
    return std::move(info);
}

}  // namespace

void add_tmg_ip_discovery_ops(OpBodies& b) {
    b["_getMasterInfo"] = [](Args& a) -> py::object { return ip_disc_get_master_info(a[0], a[1]); };
}

}  // namespace tv::tmg
