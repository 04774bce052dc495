#include "vendors/bind.hpp"
#include "vendors/module/util.hpp"
#include "vendors/balluff/balluff_ops.hpp"

namespace tv::vendors {

using namespace params;

namespace balluff_classes {

void bind_balluff_master(py::module_& m) {
    auto bs = bases(m, {"TmgIpMasterDriver"});
    ClassBuilder c(m, "BalluffMasterDriver", bs, "Balluff webserver master.");
    family::Bodies v1ops, v2ops, bodies;
    balluff::add_balluff_v1_ops(v1ops);
    balluff::add_balluff_v2_ops(v2ops);
    balluff::add_balluff_master_ops(bodies);
    balluff::add_balluff_web_ops(bodies);
    py::object v1 = nested(c, m, "BalluffMasterCommandsV1", {m.attr("TmgIpMasterDriver").attr("TmgIpMasterCommands")},
                           "Balluff web commands in addition to the TMG-IP master commands",
                           attach({{"configNames", {n("name"), n("location"), n("contact")}},
                            {"login", {"password"}},
                            {"logout", {}},
                            {"reboot", {"user", "password"}},
                            {"getLog", {}},
                            {"clearLog", {}},
                            {"getStatus", {t("decode")}}}, v1ops, "BalluffMasterCommandsV1"));
    nested(c, m, "BalluffMasterCommandsV2", {v1}, "Further Balluff web commands",
           attach({{"getRTC", {arg("format") = "%Y-%m-%d %H:%M:%S"}}}, v2ops, "BalluffMasterCommandsV2"));
    add_vops(c, bs, attach({
        {"__init__", {"baseDrv", n("address"), n("options"), f("connect")}},
        {"getDriverInfo", inh()},
        {"getMasterWebServerInfo", {}},
        {"getMasterInfo", inh()},
        {"_getHtml", {"addr", arg("encoding") = "UTF-8", arg("errors") = "strict"}},
        {"_postHtmlRaw", {"addr", "data", n("auth")}},
        {"_postHtml", {"addr", "data", n("auth")}},
        {"_getJson", {"addr"}},
        {"_findLineData", {"lines", "name", "addLines", "prefix", "suffix", arg("maxLines") = 3}, S},
        {"driverName", {}, S, returns_text("Balluff")},
    }, bodies, "BalluffMasterDriver"));
    c.finish();
}

}  // namespace balluff_classes

void bind_balluff(py::module_& m) { balluff_classes::bind_balluff_master(m); }

}  // namespace tv::vendors
