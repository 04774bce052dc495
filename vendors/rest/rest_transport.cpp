#include "vendors/bind.hpp"
#include "vendors/module/util.hpp"
#include "vendors/rest/rest_ops.hpp"
#include "vendors/rest/rest_state.hpp"

namespace tv::vendors {

using namespace params;

namespace rest_transport_classes {

Ref m_ip_comm() { return family::framework_class("IpCommDriver"); }

Impl does_nothing() {
    return [](Args&) -> py::object { return py::none(); };
}

void bind_rest_comm_driver(py::module_& m) {
    ClassBuilder c(m, "RestCommDriver", {}, "REST API communication driver");
    c.attr("FORMAT", py::str("?format=byteArray"));
    c.attr("_httpCodes",
           code_table<py::tuple>(
               {{200, py::make_tuple("OK", "The request is completed successfully")},
                {201, py::make_tuple("Created", "A new resource has been created successfully")},
                {204, py::make_tuple("No Content",
                                     "Response code for POST requests without content and for DELETE requests")},
                {400, py::make_tuple("Bad request", "Processing of request is rejected")},
                {403, py::make_tuple("Forbidden", "The user is not permitted to perform the requested operation")},
                {404, py::make_tuple("Not found", "The requested resource did not exist")},
                {500, py::make_tuple("Server Error",
                                     "Request cannot be processed successfully due to issues on server side")}}));
    c.attr("_tree", py::none());
    c.attr("_jsonCodes", py::dict());
    add_port_status(c, m);
    family::Bodies bodies;
    rest::add_rest_comm_ops(bodies);
    add_vops(c, {}, attach({
        {"__init__", {}},
        {"_checkUpdateEvents", {n("address")}, M, does_nothing()},
        {"_readJsonCodes", {}, S},
        {"_getMasterInfo", {"address", "options", "sendRcvFnc", "stat", f("noLock")}, S},
        {"_setTlgValueStr", {"address", "sendRcvFnc", "adr", "stat", "value", n("auth"), n("iodd"), f("noLock")}, S},
        {"_setTlgValue",
         {"address", "sendRcvFnc", "adr", "stat", "value", n("auth"), n("iodd"), f("noLock"), f("asStr")}, S},
        {"_getTlgWithNoneCode",
         {"address", "sendRcvFnc", "adr", "stat", "noneCode", n("data"), n("auth"), n("iodd"), f("noLock"),
          zero("timeout")},
         S},
        {"_getTlg",
         {"address", "sendRcvFnc", "adr", "stat", n("data"), n("auth"), n("iodd"), f("noLock"), zero("timeout"),
          n("req")},
         S},
    }, bodies, "RestCommDriver"));
    c.finish();
}

}  // namespace rest_transport_classes

void bind_rest_transport(py::module_& m) {
    using namespace rest_transport_classes;
    bind_rest_comm_driver(m);
    {
        ClassBuilder c(m, "RestBaseDriver", {}, "REST API base driver");
        add_ops(c, {{"__init__", {}, M, does_nothing()}}, not_yet());
        c.finish();
    }
    {
        auto bs = bases(m, {"RestCommDriver", "IpCommDriver"});
        ClassBuilder c(m, "RestIpCommDriver", bs, "REST API IP comm driver");
        add_vops(c, bs, {{"__init__", {}, M, [](Args& a) -> py::object {
                              // The event buffers first, then the REST error texts.
                              call(get_attr(m_ip_comm(), family::attr_name("__init__")), a[0]);
                              call(get_attr(rest::vendor_class("RestCommDriver"), family::attr_name("__init__")),
                                   a[0]);
                              return py::none();
                          }}});
        c.finish();
    }
    auto bs = bases(m, {"HttpBaseDriver", "RestBaseDriver", "RestIpCommDriver"});
    ClassBuilder c(m, "RestIpBaseDriver", bs, "REST API IP base driver");
    c.attr("_discoverTimeout", py::float_(5.0));
    family::Bodies bodies;
    rest::add_rest_ip_base_ops(bodies);
    add_vops(c, bs, attach({
        {"__init__", {n("driverPaths"), n("options"), zero("portNumbering")}},
        {"getMaster", {"target", n("options"), f("connect")}},
        {"getMasterInfo", {"address", "stat", f("noLock")}},
        {"discoveryBlink", {"target"}},
        {"refreshOptions", {"options"}},
        {"readGatewayEvent",
         {"address", "sendRcvFnc", n("port"), n("stat"), zero("timeout"), f("store"), f("evtTmr"), n("parsePorts")}},
        {"driverName", {}, S, returns_text("REST-IP")},
        {"getMasterDriverType", {}, S, class_named("RestIpMasterDriver")},
    }, bodies, "RestIpBaseDriver"));
    rest::declare_base_state(c);
    rest::attach_base_state(c.finish());
}

}  // namespace tv::vendors
