#include "framework/bind.hpp"
#include "framework/enums/enums.hpp"

namespace tv::framework {

using namespace params;

void bind_device(py::module_& m) {
    ClassBuilder c(m, "Kavrel", {});
    add_event_enums(c, m);
    const auto S = OpKind::Static;
    py::object ident_indexes = py::module_::import("builtins").attr("range")(16, 25);
    std::vector<Op> ops = {
        {"__init__", {"master", "port", "iodd", n("baseDrv")}},
        {"encodePdLength", {"pdLen", f("sio")}, S},
        {"parsePdLength", {"pdLen", f("isPdIn")}, S},
        {"parseCycleTime", {"cycleTime"}, S},
        {"parseCycleTimeMs", {"cycleTime"}, S},
        {"parseIolRev", {"val"}, S},
        {"toStr", {"obj"}, S},
        {"parseDirectParameterPage", {"page", zero("subIdx")}, S},
        {"connected", {}},
        {"isStreamingActive", {}},
        {"hasIolink", {f("diag")}},
        {"disconnect", {n("options"), n("iodd")}},
        {"connect", {n("options"), n("iodd")}},
        {"isValid", {}},
        {"getDeviceInfo", {arg("identIndexes") = ident_indexes, n("data")}},
        {"getCachedDevIdent", {}},
        {"getCachedPage1", {}},
        {"getMasterInfo", {}},
        {"read", {"index", zero("subIdx"), t("simAccessRightsCheck"), n("data")}},
        {"write", {"index", "subIdx", "data", t("simAccessRightsCheck"), t("simWriteValueCheck")}},
        {"readProcessData", {}},
        {"writeProcessData", {"pdOut"}},
        {"transferProcessData", {"pdOut"}},
        {"getWriteProcessData", {}},
        {"setWriteProcessDataValid", {"pdValid"}},
        {"readDigitalInput", {}},
        {"writeDigitalOutput", {"value"}},
        {"getWriteDigitalOutput", {}},
        {"readSioInput", {}},
        {"writeSioOutput", {"value"}},
        {"getWriteSioOutput", {}},
        {"streamProcessDataGetNumErrors", {}},
        {"streamProcessDataStart",
         {n("filename"), arg("sampleTimeMs") = 100, n("timedSampling"), n("iodd"), arg("format") = "", f("append"),
          n("plot"), n("callback"), f("matlabFieldNaming"), n("readNamedValues"), n("maxPlotRows"),
          varkw("plotFigKwArgs")}},
        {"getStreamTable", {}},
        {"streamProcessDataEstimatedTime", {zero("maxNumber"), zero("maxDurationSecs")}},
        {"streamProcessDataStop", {zero("maxNumber"), zero("maxDurationSecs")}},
        {"readEvent", {}},
        {"getStatusEventAvailable", {}},
        {"getStatusPdInvalid", {}},
        {"getEventCollectionSize", {}},
        {"setEventCollectionSize", {"size"}},
        {"getEventCollection", {}},
        {"clearEventCollection", {}},
        {"getEventCallback", {}},
        {"setEventCallback", {n("callback"), n("iodd")}},
        {"hasIsduSupport", {}},
        {"_connectReadPage1", {varargs("args")}},
        {"_updateTimeout", {"minTimeout"}},
        {"driverName", {}, OpKind::Class},
        {"getBaseDriverType", {}, S},
        {"getMasterDriverType", {}, S},
    };
    add_ops(c, ops, not_yet());
    c.finish();
}

}  // namespace tv::framework
