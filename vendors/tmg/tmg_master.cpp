/*
 * Builds the Python class TmgMasterDriver inside a given module. A table lists the methods with
 * their parameters and defaults, while the C++ bodies are collected separately in a map keyed by
 * method name. The two are joined by name when the methods are added to the class, so a row and
 * its body must be spelled alike. Native per-object state is declared on the builder before the
 * class is finished, and attached to the finished class afterwards.
 */
#include "vendors/bind.hpp"
#include "vendors/module/util.hpp"
#include "vendors/tmg/tmg_ops.hpp"
#include "vendors/tmg/tmg_state.hpp"

namespace tv::vendors {

using namespace params;

// The module must already hold what is looked up here, such as `IntEnum`, because a missing
// attribute raises and the class is not created.
void bind_tmg_master(py::module_& m) {
    // The same bases serve the class builder and the later `add_vops` call.
    auto bs = bases(m, {"CommonMasterDriver"});
    ClassBuilder c(m, "TmgMasterDriver", bs, "TMG master communication driver");
    // Values are given explicitly because they are not consecutive: 2 is not assigned, so
    // SIO_INPUT is 3.
    nested(c, m, "PortCommand", {m.attr("IntEnum")}, "Port command", {},
           {{"INACTIVE", py::int_(0)}, {"IO_LINK", py::int_(1)}, {"SIO_INPUT", py::int_(3)},
            {"SIO_OUTPUT", py::int_(4)}, {"FALLBACK", py::int_(5)}, {"PD_OUT_VALID", py::int_(6)},
            {"PD_OUT_INVALID", py::int_(7)}, {"OPERATE", py::int_(8)}, {"RESTART", py::int_(9)}});
    // Defaults are fetched once from the module and shared by the rows whose parameter lists are
    // built by helper functions.
    MasterDefaults d = master_defaults(m);
    const Impl A = abstract();
    // Bodies read their arguments by position, so the order of names in a row is part of its
    // contract. For `__init__` the body finds self at 0, baseDrv at 1, address at 2 and numPorts
    // at 5. A body that takes no self, such as that of `isMasterEventCode`, finds its first listed
    // parameter at 0. Adding or moving a parameter therefore means changing the body as well.
    std::vector<Op> ops = {
        {"__init__", {"baseDrv", "address", "options", "connect", "numPorts"}},
        {"isWrongDevice", inh()},
        {"getPortMode", inh()},
        {"getPortConfig", {"port", f("noLock"), f("cqModeOnly")}},
        {"setPortConfig", set_port_config_params(d)},
        {"getMode", {"port", f("noLock")}},
        {"getDeviceInfo", device_info_params(d)},
        {"read", inh()},
        {"write", inh()},
        {"readProcessData", inh()},
        {"writeProcessData", inh()},
        {"transferProcessData", inh()},
        {"getWriteProcessData", inh()},
        {"readDigitalInput", inh()},
        {"writeDigitalOutput", inh()},
        {"getWriteDigitalOutput", inh()},
        {"readSioInput", inh()},
        {"writeSioOutput", inh()},
        {"getWriteSioOutput", inh()},
        {"prepareMultiData", inh()},
        {"readMultiData", inh()},
        {"readAllPDin", {"stat", "pdPorts"}},
        {"writeMultiData", inh()},
        {"getStreamingSpec", inh()},
        {"streamProcessDataStartCmd", {"port", arg("sampleTimeMs") = 100, n("timedSampling")}},
        {"parseStreamProcessDataCmd", inh()},
        {"getStatusPdInvalid", inh()},
        {"dataStorageCommand", inh()},
        {"getDataStorage", {"port", n("iodd")}, M, A},
        {"setDataStorage", {"port", "vid", "did", "chksum", "indexList", "dsdata", "ds0", n("iodd")}, M, A},
        {"setWriteProcessDataValid", {"port", "pdValid"}},
        {"_isPortActive", inh()},
        {"_getDioPort", {"port"}},
        {"_checkPortRet", {"port", "rport"}},
        {"_checkAndReactivateIolinkMode", reactivate_params(d)},
        {"_setPortConfig",
         {"port", "stat", "noLock", "detail", "mode", zero("iolRevID"), zero("dsCfg"), zero("inspLevel"), zero("vid"),
          zero("did"), zero("inBytes"), zero("outBytes")}},
        {"_readPortModes", {}},
        {"_getNumPorts", {n("options")}},
        {"_readProcessData", {"ports", "stat", "code", arg("pdSel") = 1, f("noLock")}},
        {"_writeProcessDataAll", {"portsPd", "pdOut", "portsDo", "dOut", "stat", arg("code") = 11, arg("pdSel") = 1}},
        {"_writeProcessData", {"ports", "pdOut", "stat", arg("code") = 11, arg("pdSel") = 1}},
        {"_processPdIn", {"ret", "port", "code"}},
        {"_readDataStorage", {"port", n("iodd")}},
        {"_readDataStorageChunk", {"stat", n("iodd")}},
        {"_writeDataStorage", {"port", "data", n("iodd")}},
        {"_setDataStorageChunk", {"port", "cnt", "data", "stat", n("iodd")}, M, A},
        {"_setCommand", {"port", "cmd", f("noLock")}},
        {"_processTMGmsg", {"ret", "confCode", n("retPort")}, M, A},
        {"_processTMG",
         {"data", "stat", n("confCode"), arg("wait") = 0.001, t("raiseErr"), n("errStr"), n("iodd"), n("retPort"),
          f("noLock")},
         M, A},
        {"_sendTMGdata", {"data", zero("wait")}, M, A},
        {"_recvTMG", {"stat", f("readStream")}, M, A},
        {"_processDioEvent", {"port", "event"}},
        {"_parsePdPorts", {"ports", arg("pdSel") = 1}},
        {"isMasterEventCode", {"code"}, S},
        {"getMasterEventName", {"code", n("mode")}, S},
        {"getMasterEventDef", {}, S},
        {"multiDataCapabilities", {}, S},
        {"_processPDret", {"ports", "retPD", "pdSel"}, S},
        {"_cqToRaw", {"pinCQ"}, S},
        {"_dioToRaw", {"pinDio"}, S},
        {"_modeToRaw", {"modeMap", "pinMode"}, S},
        {"_cqFromRaw", {"cqMode", "detail", "address", "port"}, S},
        {"_dioFromRaw", {"dioMode", "detail", "address", "port"}, S},
        {"_modeFromRaw", {"modeMap", "pinMode", "detail", "address", "port"}, S},
        {"_processDataStorageData", {"numChunks", "chunks", f("isV3")}, S},
        {"_crc16Xmodem", {"data", arg("crc") = 0xFFFF}, S},
        {"_genDataStorageData", {"vid", "did", "chksum", "indexList", "dsdata", "ds0", f("isV3")}, S},
        {"_genDataStorageChunk", {"port", "cnt", "data"}, S},
    };
    // One map is handed to the five functions below. `add_tmg_misc_ops` assigns by key, so a name
    // it shares with an earlier call would replace that body. It must be filled before `attach`
    // reads it.
    family::Bodies bodies;
    tmg::add_tmg_master_ops(bodies);
    tmg::add_tmg_misc_ops(bodies);
    tmg::add_tmg_port_ops(bodies);
    tmg::add_tmg_pd_ops(bodies);
    tmg::add_tmg_out_ops(bodies);
    // The abstract rows keep their fallback; every other row takes its body by name.
    add_vops(c, bs, attach(std::move(ops), bodies, "TmgMasterDriver"));
    // Declaring the state needs the open builder, attaching it needs the class that `finish()`
    // returns, so this order cannot be swapped.
    tmg::master_state().declare(c);
    tmg::master_state().attach(c.finish());
}

}  // namespace tv::vendors
