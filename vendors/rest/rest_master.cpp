/*
 * Creates the Python classes of the REST masters and gives their methods signatures and C++
 * bodies. bind_rest_master is the way in: it builds RestMasterDriver with its nested command
 * classes, then RestIpMasterDriver, which derives from it, and last RestIp. For each of these
 * drivers a list of rows states names and parameters, the add functions of the rest namespace fill
 * a table of bodies, and attach joins the two by method name before the result goes onto the
 * class. The order counts, because a base class is looked up in the module by name and so has to
 * exist by then.
 */
#include "vendors/bind.hpp"
#include "vendors/module/util.hpp"
#include "vendors/rest/rest_master_ops.hpp"
#include "vendors/rest/rest_ops.hpp"
#include "vendors/rest/rest_state.hpp"

#include <cctype>
#include <string>

namespace tv::vendors {

using namespace params;

namespace rest_master_classes {

// Whether a schema node composes its schema from others: a mapping holding one of the `_annots` keys.
py::object is_annot(Args& a) {
    // Anything but a dict, such as a list or None, gives False and no error. A node {"oneOf":
    // [...]} gives True, {"type": "integer"} gives False.
    py::handle node = a[0];
    if (!PyDict_Check(node.ptr())) return py::bool_(false);
    // The keys are written out a second time in the _annots attribute set in bind_commands. This
    // function does not read that attribute, so a change to one list needs the same change in the
    // other, and a subclass with its own _annots does not alter the result.
    for (const char* key : {"allOf", "oneOf", "anyOf"}) {
        const int r = PyDict_Contains(node.ptr(), py::str(key).ptr());
        // PyDict_Contains returns -1 with a Python error set, which must not be taken for a found
        // key.
        if (r < 0) throw py::error_already_set();
        if (r) return py::bool_(true);
    }
    return py::bool_(false);
}

// Whether an address ends in an access word: the last word of its text, after a separator or alone.
py::object is_adr_spec(Args& a) {
    py::handle adr = a[0];
    // Raised as a real Python TypeError; the precision in the format cuts an overlong type name at
    // 200 characters.
    if (!PyUnicode_Check(adr.ptr())) {
        PyErr_Format(PyExc_TypeError, "address must be str, not %.200s", Py_TYPE(adr.ptr())->tp_name);
        throw py::error_already_set();
    }
    const std::string text = str_of(adr, "address");
    // "a/b/get" gives True, because "get" follows a slash. "target" also ends in "get", but the
    // letter before it makes it part of a longer word, so the answer is False. The comparison is
    // case-sensitive, so "a/GET" does not count.
    for (const std::string word : {"get", "set", "post", "delete"}) {
        if (text.size() < word.size() || text.compare(text.size() - word.size(), word.size(), word) != 0) continue;
        // Has to come before the look at the preceding character: for a text that is just the
        // word, the index below would wrap around below zero.
        if (text.size() == word.size()) return py::bool_(true);
        // The cast is needed because isalnum is undefined for negative values, which a plain char
        // can hold for non-ASCII text.
        const unsigned char before = static_cast<unsigned char>(text[text.size() - word.size() - 1]);
        // Underscores and bytes from 0x80 up count as part of a word, so neither "x_get" nor a
        // "get" right after an accented letter is an access word.
        if (!std::isalnum(before) && before != '_' && before < 0x80) return py::bool_(true);
    }
    return py::bool_(false);
}

// Fills a whole table to pick out one body, so that the constructor has a single definition. The
// at call fails while the classes are being bound if the name is missing, instead of binding an
// empty body.
Impl commands_init() {
    family::Bodies b;
    rest::add_rest_commands_ops(b);
    return b.all().at("__init__").impl;
}

void bind_commands(ClassBuilder& outer, py::module_& m) {
    // S marks a method without self, so a[0] is its first parameter, as is_annot and is_adr_spec
    // expect. With M, a[0] is self and the parameters start at a[1], as the constructor body
    // relies on. _chkDlTree does nothing at this level and returns None; the Sick class below has
    // its own row for it.
    py::object rest = nested(outer, m, "RestMasterCommands", {m.attr("IoddMasterDriver").attr("IpMasterCommands")},
                             "REST API master commands",
                             {
                                 {"__init__", {"master"}, M, commands_init()},
                                 {"configNames", {n("names"), varkw("kwargs")}},
                                 {"getTreeInfo", any()},
                                 {"getTree", any()},
                                 {"getTreeTags", any()},
                                 {"helpTree", any()},
                                 {"getValue", any()},
                                 {"setValue", any()},
                                 {"execService", any()},
                                 {"reboot", any()},
                                 {"reset", any()},
                                 {"_getTree", any()},
                                 {"_chkDlTree", any(), M, [](Args&) -> py::object { return py::none(); }},
                                 {"_rawGetTree", any()},
                                 {"_getTypeInfo", any(), S},
                                 {"_getExampInfo", any(), S},
                                 {"_getPropInfo", any(), S},
                                 {"_getSimpleInfo", any(), S},
                                 {"_isAdrSpec", {"adr"}, S, is_adr_spec},
                                 {"_getTreeInfo", any(), S},
                                 {"_getType", any(), S},
                                 {"_getSchema", any(), S},
                                 {"_getTypeName", any(), S},
                                 {"_isAnnot", {"schema"}, S, is_annot},
                                 {"_getParameters", any(), S},
                                 {"_getDef", any(), S},
                                 {"_getTreeRef", any(), S},
                                 {"_getHelpAdr", any(), S},
                                 {"_getAdr", any(), S},
                             },
                             {{"_annots", py::make_tuple("allOf", "oneOf", "anyOf")}});
    // Both vendor classes derive from the object made just above. Their names are looked up as
    // attributes of RestMasterDriver by the RestIpMasterDriver constructor, so a renamed class
    // must be renamed there too.
    nested(outer, m, "BalluffRestMasterCommands", {rest}, "Balluff specific REST API master commands",
           {{"login", {"password", arg("username") = "admin"}}});
    // Keyed by number, so an owner of 1 reads as "REST".
    py::dict owners;
    owners[py::int_(0)] = "Fieldbus";
    owners[py::int_(1)] = "REST";
    owners[py::int_(2)] = "Logic Editor";
    nested(outer, m, "SickRestMasterCommands", {rest}, "Sick specific REST API master commands",
           {{"findMe", any()},
            {"getPortOwner", any()},
            {"setPortOwner", any()},
            {"getDataValue", any()},
            {"_checkRet", any()},
            {"setDataValue", any()},
            {"_chkDlTree", any()}},
           {{"_portOwners", owners}});
}

void bind_rest_master_driver(py::module_& m) {
    auto bs = bases(m, {"CommonMasterDriver"});
    ClassBuilder c(m, "RestMasterDriver", bs, "REST API master communication driver");
    // Done while the class is still open, since the command classes are nested in it.
    // IoddMasterDriver must already be in the module, because the command base class and the
    // enumerations below are taken from it.
    bind_commands(c, m);
    py::object master = m.attr("IoddMasterDriver");
    py::object mode = master.attr("Mode"), dio = master.attr("DioMode");
    // OPERATE is the one mode with two texts, hence a tuple where the others have a plain str;
    // code that reads the map has to handle both. The codec repeats these texts in cq_of_text and
    // cq_text, so the two places have to agree.
    py::dict cq;
    cq[mode.attr("INACTIVE")] = "DEACTIVATED";
    cq[mode.attr("SIO_INPUT")] = "DIGITAL_INPUT";
    cq[mode.attr("SIO_OUTPUT")] = "DIGITAL_OUTPUT";
    cq[mode.attr("OPERATE")] = py::make_tuple("IOLINK_MANUAL", "IOLINK_AUTOSTART");
    c.attr("_modeCQmap", cq);
    // The same three texts stand in the codec's kDio table, keyed there by plain numbers instead
    // of enumeration members.
    py::dict dio_map;
    dio_map[dio.attr("NOT_SUPPORTED")] = "NOT_SUPPORTED";
    dio_map[dio.attr("INPUT")] = "DIGITAL_INPUT";
    dio_map[dio.attr("OUTPUT")] = "DIGITAL_OUTPUT";
    c.attr("_modeDIOmap", dio_map);
    // The numbers equal the positions in the codec's kDs array: 3 is the backup and restore entry
    // in both.
    c.attr("_dsmodeMap", code_table<const char*>({{0, "NO_DEVICE_CHECK"},
                                                  {1, "TYPE_COMPATIBLE_DEVICE_V1.0"},
                                                  {2, "TYPE_COMPATIBLE_DEVICE_V1.1"},
                                                  {3, "TYPE_COMPATIBLE_DEVICE_V1.1_BACKUP_AND_RESTORE"},
                                                  {4, "TYPE_COMPATIBLE_DEVICE_V1.1_RESTORE"}}));
    MasterDefaults d = master_defaults(m);
    // The helpers n, f and zero give a parameter the default None, False or 0, so _getTlg becomes
    // (adr, stat, data=None, iodd=None, noLock=False, timeout=0, req=None). master_request relies
    // on exactly these names. Bodies read their arguments by position, so moving a parameter in a
    // row means changing the body as well.
    std::vector<Op> ops = {
        {"__init__", inh()},
        {"isWrongDevice", inh()},
        {"getPortMode", inh()},
        {"getPortConfig", {"port", f("noLock"), f("cqModeOnly")}},
        {"setPortConfig", set_port_config_params(d, false)},
        {"getDeviceInfo", device_info_params(d)},
        {"read", inh()},
        {"prepareMultiData", inh()},
        {"readMultiData", inh()},
        {"writeMultiData", inh()},
        {"write", inh()},
        {"readEvent", {n("port"), n("stat"), zero("timeout"), f("store")}},
        {"getStatusPdInvalid", inh()},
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
        {"getStreamingSpec", inh()},
        {"streamProcessDataStartCmd", {"port", arg("sampleTimeMs") = 100, n("timedSampling")}},
        {"parseStreamProcessDataCmd", inh()},
        {"streamProcessDataStopCmd", inh()},
        {"getDataStorage", inh()},
        {"setDataStorage", inh()},
        {"dataStorageCommand", inh()},
        {"disableEventChecking", inh()},
        {"enableEventChecking", inh()},
        {"isMasterEventCode", inh()},
        {"getMasterEventName", inh()},
        {"_getModeVals", {"port", f("noLock"), f("cqModeOnly")}},
        {"_readPortModes", {}},
        {"_getStatusEventAvailableDirect", {n("port")}},
        {"_getNumPorts", {n("options")}},
        {"_isPortActive", inh()},
        {"_getMasterCycleTime", {"port", f("noLock")}},
        {"_getPortStatus", {"port", f("noLock")}},
        {"_checkAndReactivateIolinkMode", reactivate_params(d)},
        {"_readDsChunkSize", {"port", "base", "stat"}},
        {"_readDataStorage", {"port", n("iodd")}},
        {"_writeDataStorage", {"port", "data", n("iodd")}},
        {"_activatePorts", inh()},
        {"_readProcessData", {"ports", "stat", arg("mode") = -1, f("wr"), f("sio")}},
        {"_writeProcessData", {"ports", "pdOut", "dOut", "valid", "stat", n("sio")}},
        {"_setTlgValueStr", {"adr", "stat", "value", n("iodd"), f("noLock")}},
        {"_setTlgValue", {"adr", "stat", "value", n("iodd"), f("noLock")}},
        {"_getTlg", {"adr", "stat", n("data"), n("iodd"), f("noLock"), zero("timeout"), n("req")}},
        {"_getTlgWithNoneCode", {"adr", "stat", "noneCode", n("data"), n("iodd"), f("noLock"), zero("timeout")}},
        {"__repr__", {}},
        {"multiDataCapabilities", {}, S},
        {"getMasterEventDef", {}, S},
        {"_processDataStorageData", {"data", "chksum"}, S},
        {"_genDataStorageData", {"vid", "did", "chksum", "indexList", "dsdata", "ds0"}, S},
        {"_getIolEventAdr", {"port"}, S},
        {"_getGatewayEventAdr", {}, S},
        {"_getDsAdr", {"port"}, S},
        {"_getBlockAdr", {"port"}, S},
        {"_getParamAdr", {"index", zero("subIdx")}, S},
        {"_getDevAdr", {"alias", n("base")}, S},
        {"_getDevsAdr", {n("base")}, S},
        {"_getPortAdr", {"port", arg("masterNumber") = 1, n("base")}, S},
        {"_getMasterAdr", {"masterNumber", n("base")}, S},
        {"_getMastersAdr", {n("base")}, S},
        {"_getGatewayAdr", {}, S},
        {"_getBaseAdr", {n("base")}, S},
    };
    // One table collects the bodies of eight groups and has to be complete before attach is
    // called. The rows are moved into attach, so ops is not to be used afterwards.
    family::Bodies bodies;
    rest::add_rest_path_ops(bodies);
    rest::add_rest_core_ops(bodies);
    rest::add_rest_port_ops(bodies);
    rest::add_rest_param_ops(bodies);
    rest::add_rest_multi_ops(bodies);
    rest::add_rest_pd_ops(bodies);
    rest::add_rest_ds_ops(bodies);
    rest::add_rest_event_ops(bodies);
    add_vops(c, bs, attach(std::move(ops), bodies, "RestMasterDriver"));
    // The state slots are declared while the class is being built and attached to the finished
    // class, so these two calls cannot change places.
    rest::declare_master_state(c);
    rest::attach_master_state(c.finish());
}

}  // namespace rest_master_classes

void bind_rest_master(py::module_& m) {
    using namespace rest_master_classes;
    // Has to be first, since RestMasterDriver is named as a base just below.
    bind_rest_master_driver(m);
    {
        // IpMasterDriver comes first in the resolution order, so a method that both bases define
        // is taken from it unless a row below defines it for this class.
        auto bs = bases(m, {"IpMasterDriver", "RestMasterDriver"});
        ClassBuilder c(m, "RestIpMasterDriver", bs, "REST API IP master");
        family::Bodies bodies;
        rest::add_rest_ip_master_ops(bodies);
        // The related classes are given as text. RestIp in particular does not exist yet at this
        // point, as it is created at the end of this function.
        add_vops(c, bs, attach({
            {"__init__", inh()},
            {"connect", inh()},
            {"connected", inh()},
            {"disconnect", inh()},
            {"getMasterInfo", inh()},
            {"getStatusEventAvailable", inh()},
            {"getMinEventCheckPeriod", {}, S, returns(py::float_(1.0))},
            {"driverName", {}, S, driver_name_of("RestIpBaseDriver")},
            {"getBaseDriverType", {}, S, class_named("RestIpBaseDriver")},
            {"getDriverType", {}, S, class_named("RestIp")},
        }, bodies, "RestIpMasterDriver"));
        c.finish();
    }
    // The block above has closed, so these names start afresh and the master's bodies cannot slip
    // into the device class.
    auto bs = bases(m, {"CommonDrv"});
    ClassBuilder c(m, "RestIp", bs, "REST API IP driver");
    family::Bodies bodies;
    rest::add_rest_ip_device_ops(bodies);
    // The rows are the ones shared by IP device drivers, filled in with the REST base and master
    // driver names; the bodies made above supply what differs.
    add_vops(c, bs, attach(ip_device_rows("RestIpBaseDriver", "RestIpMasterDriver"), bodies, "RestIp"));
    c.finish();
}

}  // namespace tv::vendors
