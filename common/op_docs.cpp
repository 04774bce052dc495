/*
 * Builds the help texts of the Python driver classes and their operations from two constant
 * tables. For an operation, op_doc picks the table entry with op_text, looks up the parameters
 * with arg_text, adds their defaults with default_text and lays everything out with wrapped under
 * Arguments, Returns and Raises. For a class, describe_classes asks doc_role for its layer, takes
 * that layer's paragraph from class_doc and appends it to the class's __doc__. The functions keep
 * nothing between calls, so they need no order among themselves, but those that touch Python
 * objects must run with the GIL held.
 */
#include "common/op_docs.hpp"

#include "common/pyutil.hpp"

#include <cstring>

namespace tv {

namespace op_docs {

using R = DocRole;

// What an operation does, what it gives back and what a caller should be ready to catch.
struct OpText {
    // The layer this entry belongs to. op_text compares it for equality, so None is no wildcard
    // here, unlike in ArgText: op_doc returns before the lookup when the role is None, and an
    // entry marked None would not be found by any other role.
    R role;
    // Either the bare operation name ("write") or "Class.op" ("RestMasterDriver.write"). The match
    // is exact, case included, against the class name the caller passes. Base classes are not
    // searched, so a subclass under another name gets the bare entry, or no text at all when there
    // is none.
    const char* name;
    // Used as the opening paragraph when the operation has no docstring of its own; op_doc puts an
    // existing docstring in its place. It must not be null, because op_doc turns it into a
    // std::string without a check.
    const char* what;
    // Printed under "Returns:" after four spaces. Write it as running text without line breaks,
    // since wrapped sets the breaks itself. A row with too few items would leave the last pointers
    // null, and op_doc reads them unchecked.
    const char* returns;
    // Printed under "Raises:" after passing through with_line, so its last two characters matter:
    // a text ending in a semicolon and one space gets the line-failure sentence added. A text that
    // ends in a full stop is printed as it stands.
    const char* raises;
};

// What an argument means: for one operation of one layer, for every operation of a layer
// (name nullptr) or everywhere (role None).
struct ArgText {
    // None matches every layer and has the lowest weight among otherwise equal entries. A named
    // layer matches that layer alone and beats None when the op parts are equally specific.
    R role;
    // Three forms are understood: nullptr for any operation, a bare name such as "write", or
    // "Class.op" such as "RestMasterDriver.write". The more exact form wins whatever its place in
    // the table, because arg_text ranks the matches.
    const char* op;
    // The bare Python parameter name. The stars of a variadic parameter do not belong here: op_doc
    // looks up "kwargs" and adds the "**" when it prints.
    const char* arg;
    // End it with a full stop, because op_doc may add " Default: ..." straight after it. The
    // trailing "; " convention has no effect here: op_doc sends just the raises text of an
    // operation through with_line.
    const char* text;
};

// The shared ending that with_line adds to a raises text. It is kept in one place so that the many
// operations that talk to a master name the same exceptions. It must start in a way that reads on
// after "; " and close the sentence, since nothing follows it.
constexpr const char* LINE_FAILED = "TimeoutError when the master does not answer in time; OSError when the network "
                                    "or serial port fails.";
// The trailing semicolon and space are part of the meaning, not loose punctuation: with_line tests
// for them and then adds LINE_FAILED. A command that uses this constant therefore prints
// "MasterNotConnectedException when the master is not connected; TimeoutError when the master does
// not answer in time; OSError ...". Trimming the end would silently drop the second half.
constexpr const char* LINE_FAILED_CMD = "MasterNotConnectedException when the master is not connected; ";
// A command set whose commands are not built yet.
constexpr const char* NOT_BUILT = "NotImplementedYet: the command is not built yet.";

// Looked up by role plus name. A "Class.op" row may stand before or after its bare row, as op_text
// keeps scanning: "RestMasterCommands.getTree" comes later than "getTree" and still wins for its
// class. Some operations have class rows alone, such as factoryReset under Commands; a class
// without a row of its own then gets an empty text from op_doc. The same bare name may appear
// under several roles, as "write" does for Master and Device, without clashing.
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
    {R::Base, "getMasterInfo", "Ask the master at address for its identity, as discovery does, without a master "
     "driver.",
     "a dict of the master's identity, as its master driver's getMasterInfo gives it.",
     "NotImplementedYet where it is not built (Turck IP); TimeoutError when the master does not answer in time; "
     "OSError when the network fails."},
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
    {R::Master, "RestMasterDriver.write", "Write data to a parameter (ISDU index, subindex) of the device on a port.",
     "0 when the master took the data; else the master's result code of the refusal (201, 308, ...).",
     "MasterNotConnectedException when the master is not connected; ValueError or TypeError for an argument out of "
     "range; "},
    {R::Master, "readProcessData", "Read the input process data of a port, or of a list of ports.",
     "the data as a bytes-like object; a list of them for a list of ports.",
     "MasterNotConnectedException when the master is not connected; "},
    {R::Master, "Iq2MasterDriver.readProcessData", "Read the input process data of the master's one port.",
     "the data as a bytes-like object, for a port or a list of ports alike.",
     "MasterNotConnectedException when the master is not connected; "},
    {R::Master, "NubixIpMasterDriver.readProcessData", "The input process data the master last sent for its one "
     "port (it sends them by itself; nothing is asked).",
     "the data as a bytes-like object, for a port or a list of ports alike; None before the master sent any.",
     "nothing of its own."},
    {R::Master, "NubixBleMasterDriver.readProcessData", "Read the input process data of the master's one port.",
     "the data as a bytes-like object, for a port or a list of ports alike.",
     "MasterNotConnectedException when the master is not connected; "},
    {R::Master, "writeProcessData", "Write the output process data of a port, or of a list of ports.",
     "0 on success, a list of them for a list of ports (families differ: None, one code for all, or the reply "
     "code; the Nubix masters give 1 when the reply carries data).",
     "MasterNotConnectedException when the master is not connected; ValueError or TypeError for data of a wrong "
     "kind or length; "},
    {R::Master, "readEvent", "Read the oldest waiting event of a port, or of any port when port is None.",
     "(port, event, dio): event is a tuple that starts (code, type, mode, source); (None, None, False) when "
     "no event is waiting.",
     "NotImplementedYet where the masters carry no events (Nubix); MasterNotConnectedException when the master "
     "is not connected; "},
    {R::Master, "getMasterInfo", "Read the master's identity and state.",
     "a dict with \"Address\", \"Product Name\" and the family's own entries (the vendor, the serial number, "
     "the firmware, ..., each named as that family's masters name it).",
     "MasterNotConnectedException when the master is not connected; "},
    {R::Master, "TmgIpMasterDriver.getMasterInfo", "Read the master's identity.",
     "a dict with \"Address\", \"Device ID\", \"Firmware Version\", \"Product Code\", \"Product Name\", "
     "\"Stack Version\", \"Vendor ID\" and \"Vendor Name\" (a Balluff master adds the entries of its web "
     "server).",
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
    {R::Device, "RestIp.write", "Write data to a parameter (ISDU index, subindex) of the device.",
     "0 when the master took the data; else the master's result code of the refusal (201, 308, ...), as the "
     "master's write gives it.",
     "NotConnectedException when the driver is not connected; "},
    {R::Device, "readProcessData", "Read the device's input process data.",
     "the data as a bytes-like object; None from a Nubix IP master that has sent none yet.",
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
    // Base drivers: the rest of what a user calls.
    {R::Base, "driverName", "The family's driver name, as options are nested under it (\"TMG-IP\", \"Sim\").",
     "the name (str).", "nothing."},
    {R::Base, "isValid", "Whether the base driver is still usable (close() ends that).", "True or False.",
     "nothing."},
    {R::Base, "getMasterDriverType", "The family's master driver class, which getMaster makes.", "the class.",
     "nothing."},
    {R::Base, "getDriverInfo", "The driver's name and version.",
     "a dict with \"name\", \"version\", \"build\" and \"date\".", "RuntimeError \"No info for driver: "
     "<driver name>\" where the family has no version record (Turck IP)."},
    {R::Base, "getDriverVersion", "The driver's version text.", "the version (str), as \"1.8.0\".",
     "RuntimeError \"No info for driver: <driver name>\" where the family has no version record (Turck IP)."},
    {R::Base, "numStreamingActive", "How many process-data streams run, over every master of every family.",
     "the count (int).", "nothing."},
    {R::Base, "createSimMasterDriver",
     "Make one more simulated master with numPorts ports under the name address, beside \"sim\".",
     "the new simulated master driver, not connected.",
     "DriverException when a master of that name exists already; ValueError or TypeError for a wrong "
     "argument."},
    {R::Base, "getSimMasterDrivers", "The simulated master drivers of this base driver, or the one named address.",
     "a list of master drivers; with address, that master driver or None.", "nothing."},
    {R::Base, "getSimMasterAddresses", "The names of the simulated masters of this base driver.",
     "a list of names (str).", "nothing."},
    // Master drivers: state and identity.
    {R::Master, "connected", "Whether the master driver is connected.", "True or False.", "nothing."},
    {R::Master, "isValid", "Whether the master driver is still usable (its base driver's close() ends that).",
     "True or False.", "nothing."},
    {R::Master, "driverName", "The family's driver name, as options are nested under it (\"TMG-IP\").",
     "the name (str).", "nothing."},
    {R::Master, "getDriverInfo", "The driver's name and version, from its base driver.",
     "a dict with \"name\", \"version\", \"build\" and \"date\".",
     "RuntimeError \"No info for driver: <driver name>\" where the family has no version record (Turck IP)."},
    {R::Master, "getDriverVersion", "The driver's version text.", "the version (str).",
     "RuntimeError \"No info for driver: <driver name>\" where the family has no version record (Turck IP)."},
    {R::Master, "hasConnectionError", "Whether the link to the master is failing (the event timer asks it).",
     "True while the connection has an error, else False.", "nothing."},
    {R::Master, "reconnect", "Disconnect and connect the master again with the options given.", "None.",
     "what disconnect and connect raise."},
    {R::Master, "hasIolink", "The IO-Link state of the device on a port.",
     "-1 not connected, 0 no IO-Link, 1 preoperate, 2 operate.",
     "MasterNotConnectedException when the master is not connected; "},
    {R::Master, "getLostDeviceInfo", "Whether a lost-device event came for the port.",
     "True when a lost-device event was received for the port, False when it was cleared or none came.",
     "nothing."},
    {R::Master, "isWrongDevice", "Whether the device that a host API device object describes is a wrong device "
     "on its port (the master's validation refused it).",
     "True or False.", "AttributeError when iodd is not such an object; "
     "MasterNotConnectedException when the master is not connected; "},
    {R::Master, "multiDataCapabilities", "What the master's multi-data requests can do.",
     "a tuple of IoddMasterDriver.MultiDataCapabilities members (TMG masters: a list); empty when it has none.",
     "nothing."},
    {R::Master, "getDevices", "List the devices on the master's ports: set the ports up and read each device's "
     "page 1 and identification.",
     "a list of device tuples, one per device found (master, address, port, master name, product code, "
     "identification, page 1).",
     "MasterNotConnectedException when the master is not connected; "},
    // Master drivers: device data and pins.
    {R::Master, "readPage1", "Read direct parameter page 1 (index 0) of the device on a port and decode it.",
     "(page1, pdInBytes, pdOutBytes, cycleTimeMs): the decoded page as a dict, the process data lengths in and "
     "out in bytes and the master cycle time in milliseconds (or None); four None when the read gave nothing, "
     "or failed with noneIfException true.",
     "DriverException \"Device not found: <reason>\" when the read fails and noneIfException is false."},
    {R::Master, "transferProcessData",
     "Write the output process data of a port (or a list of ports) and read its input process data.",
     "the input data as a bytes-like object; a list of them for a list of ports.",
     "MasterNotConnectedException when the master is not connected; ValueError or TypeError for data of a "
     "wrong kind; "},
    {R::Master, "Iq2MasterDriver.transferProcessData",
     "Write the output process data of the master's one port and read its input process data.",
     "the input data as a bytes-like object, for a port or a list of ports alike.",
     "MasterNotConnectedException when the master is not connected; ValueError or TypeError for data of a "
     "wrong kind; "},
    {R::Master, "NubixIpMasterDriver.transferProcessData",
     "Write the output process data of the master's one port and give the input process data it last sent.",
     "the input data as a bytes-like object, for a port or a list of ports alike; None before the master sent "
     "any.",
     "MasterNotConnectedException when the master is not connected; ValueError or TypeError for data of a "
     "wrong kind; "},
    {R::Master, "NubixBleMasterDriver.transferProcessData",
     "Write the output process data of the master's one port and read its input process data.",
     "the input data as a bytes-like object, for a port or a list of ports alike.",
     "MasterNotConnectedException when the master is not connected; ValueError or TypeError for data of a "
     "wrong kind; "},
    {R::Master, "getWriteProcessData", "The output process data last written to a port (or a list of ports).",
     "the data as a bytes-like object; a list of them for a list of ports.",
     "MasterNotConnectedException when the master is not connected; "},
    {R::Master, "readDigitalInput", "Read the digital input of pin 2 of a port (or a list of ports).",
     "the input as an int (0 or 1); a list of them for a list of ports.",
     "NotSupportedError \"Not supported by this master\" where the master has no such pin (IQ2, Nubix); "
     "MasterNotConnectedException when the master is not connected; "},
    {R::Master, "writeDigitalOutput", "Set the digital output of pin 2 of a port (or a list of ports).",
     "0 on success where the family answers, else None; a list of them for a list of ports where the family "
     "answers each.",
     "NotSupportedError \"Not supported by this master\" where the master has no such pin (IQ2, Nubix); "
     "MasterNotConnectedException when the master is not connected; ValueError or TypeError for a "
     "value of a wrong kind; "},
    {R::Master, "getWriteDigitalOutput", "The digital output of pin 2 last written to a port (or a list of ports).",
     "the output as an int; a list of them for a list of ports.",
     "NotSupportedError \"Not supported by this master\" where the master has no such pin (IQ2, Nubix); "
     "MasterNotConnectedException when the master is not connected; "},
    {R::Master, "readSioInput", "Read the standard (SIO) input of pin 4 of a port (or a list of ports).",
     "the input as an int (0 or 1); a list of them for a list of ports.",
     "NotAvailableException \"<address> port <port> SIO input not active\" where the port is in IO-Link mode "
     "(REST); NotSupportedError \"Not supported by this master\" where the master has no such pin (IQ2, Nubix); "
     "MasterNotConnectedException when the master is not connected; "},
    {R::Master, "TmgMasterDriver.readSioInput", "Read the standard (SIO) input of pin 4 of a port (or a list of "
     "ports).",
     "the input as an int (0 or 1), None when the master's reply carries no data; a list of them for a list of "
     "ports; for None (all ports) the ports' byte strings.",
     "MasterNotConnectedException when the master is not connected; "},
    {R::Master, "writeSioOutput", "Set the standard (SIO) output of pin 4 of a port (or a list of ports).",
     "0 on success where the family answers, else None.",
     "NotSupportedError \"Not supported by this master\" where the master has no such pin (IQ2, Nubix); "
     "MasterNotConnectedException when the master is not connected; ValueError or TypeError for a "
     "value of a wrong kind; "},
    {R::Master, "getWriteSioOutput", "The SIO output of pin 4 last written to a port (or a list of ports).",
     "the output as an int; a list of them for a list of ports.",
     "NotSupportedError \"Not supported by this master\" where the master has no such pin (IQ2, Nubix); "
     "MasterNotConnectedException when the master is not connected; "},
    {R::Master, "setWriteProcessDataValid", "Mark the output process data of a port valid or invalid.",
     "the master's answer, an int: TMG the first byte of the reply to the port command (0 when taken), Nubix 1 "
     "when the reply carries data, else 0.",
     "MasterNotConnectedException when the master is not connected; "},
    // Master drivers: data storage.
    {R::Master, "getDataStorage", "Read the master's data-storage image (the backup of the device's parameters) "
     "of a port.",
     "the record (vid, did, chksum, indexList, dsdata, ds0): vendor and device ID, checksum, the list of "
     "(index, subindex) pairs stored, {index: {subindex: bytes}} and the family's extra item (or None); "
     "its items are the arguments of setDataStorage.",
     "NotSupportedError where the family's masters do not offer it (Turck, IQ2, Nubix); IOLinkException (its code) "
     "when the master refuses; MasterNotConnectedException when the master is not connected; "},
    {R::Master, "setDataStorage", "Write the master's data-storage image of a port, as getDataStorage gives it.",
     "None.",
     "NotSupportedError where the family's masters do not offer it (Turck, IQ2, Nubix); "
     "MasterNotConnectedException when the master is not connected; "},
    {R::Master, "dataStorageCommand", "Send a data-storage command (upload, download, ...) for a port.", "None.",
     "NotSupportedError where the family's masters do not offer it (Turck, Nubix); "
     "MasterNotConnectedException when the master is not connected; "},
    // Master drivers: port set-up.
    {R::Master, "getPortMode", "The mode of pin 4 of a port.", "an IoddMasterDriver.Mode member.",
     "MasterNotConnectedException when the master is not connected; "},
    {R::Master, "getPortModes", "The modes of pin 4 of the ports.",
     "a list of IoddMasterDriver.Mode members, in port order.",
     "MasterNotConnectedException when the master is not connected; "},
    {R::Master, "getPortConfig", "Read the configuration of a port.",
     "a dict: \"modeCQ\" (Mode), \"modeDIO\" (DioMode), \"iolRev\", \"DS\" (DataStorageCfg), \"inspLevel\" "
     "(InspectionLevel), \"vid\", \"did\", \"inBytes\", \"outBytes\" and the family's own entries.",
     "MasterNotConnectedException when the master is not connected; "},
    {R::Master, "setPortConfig", "Set a port up: pin modes, process data lengths, data storage and validation; "
     "read the mode back with getPortMode.",
     "None.",
     "DriverException when the master refuses the configuration; MasterNotConnectedException when the master is "
     "not connected; AttributeError or TypeError for a pin mode that is not a Mode or DioMode; "},
    {R::Master, "getDeviceInfo", "Read the identification (indexes 16 to 24: vendor name, product name, serial "
     "number, ...) of the devices on one port or on several.",
     "None when the master is not connected; one dict {\"vendorName\": ..., \"productName\": ..., ...} when one "
     "port is asked or the master has one port (empty without a device); else a list of them in port order.",
     "AttributeError where the family reads the identification through the host API object "
     "(Halvix.CommonDriverManager.iodd) and it has no _getIndexVar (ifm USB, IQ2, Nubix Bluetooth LE); a failure "
     "of the line passes unchanged; "},
    // Master drivers: events.
    {R::Master, "getStatusEventAvailable", "Whether an event waits for a port, by the device's status.",
     "True or False.", "NotSupportedError \"Not supported by this master\" where the master does not report it "
     "(Nubix Bluetooth LE); MasterNotConnectedException when the master is not connected; "},
    {R::Master, "getStatusPdInvalid", "Whether the input process data of a port are flagged invalid.",
     "True or False.", "NotSupportedError \"Not supported by this master\" where the master does not report it "
     "(ifm, Turck, Nubix Bluetooth LE); MasterNotConnectedException when the master is not connected; "},
    {R::Master, "getEventCollection", "The events collected for a port (its event collection keeps the last "
     "eventCollectionSize events the event timer read).",
     "a list of event tuples (code, type, mode, source, counter, time, text); of every port in arrival order "
     "for None; empty when none came.",
     "nothing."},
    {R::Master, "clearEventCollection", "Empty the event collection of a port, or of every port.", "None.",
     "nothing."},
    {R::Master, "getEventCollectionSize", "How many events the collection of a port keeps.", "the count (int).",
     "nothing."},
    {R::Master, "setEventCollectionSize", "Set how many events the collection of a port keeps (0: none), and "
     "start or stop the event timer as needed.",
     "None.", "ValueError or TypeError for a size of a wrong kind."},
    {R::Master, "setEventCallback", "Have callback called on the event timer's thread with each event of a port "
     "(or of every port), or remove it with None. The callback is served while iodd.connected is true: "
     "iodd._parseEvent(event, port, dio, n) (n: the number of the callback's parameters) gives (value, text), "
     "and the callback is called with the items of value as its arguments (without the last one when it takes "
     "six), or with value when that is no tuple.",
     "None.", "TypeError \"Not a callable\" when callback is neither callable nor None; TypeError naming iodd "
     "when a callback is given with an iodd that lacks connected or _parseEvent, which decode its events."},
    {R::Master, "getEventCallback", "The event callback of a port.", "the callable, or None.", "nothing."},
    {R::Master, "isStreamingActive", "Whether a process-data stream runs on a port (or on any port for None).",
     "True or False.", "nothing."},
    {R::Master, "getStreamTable", "The table of the running or last stream.",
     "a Halvix.ProcessDataStreamTable, or None before the first stream.", "nothing."},
    {R::Master, "streamProcessDataGetNumErrors", "How many samples of the running stream failed.",
     "the count (int).", "nothing."},
    // The simulated master.
    {R::Master, "setReadProcessData", "Set the input process data that the simulated device on a port (or on a "
     "list of ports) sends.",
     "None.", "ValueError or TypeError for data of a wrong kind; DriverException when a port holds no device."},
    {R::Master, "setReadDigitalInput", "Set what the digital input of pin 2 of a port reads: a value, a list "
     "stepped through one element a read, or a callable called with 0, 1, 2, ... on successive reads.",
     "None.", "DriverException when a port holds no device."},
    {R::Master, "setReadSioInput", "Set what the SIO input of pin 4 of a port reads: a value, a list or a "
     "callable, as setReadDigitalInput.",
     "None.", "DriverException when a port holds no device."},
    {R::Master, "triggerEvent", "Make the simulated master raise an event on a port, as a real master would; "
     "readEvent and the event timer see it.",
     "None.", "ValueError or TypeError for a code, type, mode or source of a wrong kind."},
    {R::Master, "plugin", "Plug the simulated master in: it answers again.", "None.", "nothing."},
    {R::Master, "unplug", "Unplug the simulated master: its operations fail with CommunicationFailedError until "
     "plugin().",
     "None.", "nothing."},
    {R::Master, "pluggedin", "Whether the simulated master is plugged in.", "True or False.", "nothing."},
    {R::Master, "setBlobRead", "Set the data that a BLOB read of the simulated device on a port gives.", "None.",
     "DriverException when the port holds no device."},
    {R::Master, "getBlobWritten", "The data last written to a BLOB of the simulated device on a port.",
     "the data as a bytes-like object (empty when none was written).",
     "DriverException when the port holds no device."},
    {R::Master, "getSimDevices", "The simulated devices plugged into the master, or into the ports given.",
     "a list of the devices' host API objects; one object for a single port when unlist is true.",
     "DriverException when a port holds no device and raiseException is true."},
    {R::Master, "getSimDevicePorts", "The ports that hold a simulated device.", "a list of port numbers.",
     "nothing."},
    // Device drivers: state.
    {R::Device, "connected", "Whether the device driver is connected.", "True or False.", "nothing."},
    {R::Device, "isValid", "Whether the device's master driver is still usable.", "True or False.", "nothing."},
    {R::Device, "hasIolink", "The IO-Link state of the driver's port.",
     "-1 not connected, 0 no IO-Link, 1 preoperate, 2 operate.", "nothing of its own."},
    {R::Device, "driverName", "The family's driver name (that of its base driver).", "the name (str).",
     "nothing."},
    {R::Device, "getBaseDriverType", "The family's base driver class.", "the class.", "nothing."},
    {R::Device, "getMasterDriverType", "The family's master driver class.", "the class.", "nothing."},
    {R::Device, "getMasterInfo", "The identity and state of the device's master (the master's getMasterInfo).",
     "the master's dict; None when the driver has no master.", "what the master's getMasterInfo raises."},
    {R::Device, "getDeviceInfo", "Read the device's identification (indexes 16 to 24) through its master.",
     "a dict {\"vendorName\": ..., \"productName\": ..., \"serialNumber\": ..., ...}; empty without a device.",
     "AttributeError when the driver was made without a device description (iodd None): the master is handed the "
     "description's _logger; else what the master's getDeviceInfo raises."},
    {R::Device, "getCachedDevIdent", "The identification kept from the last connect, without asking the device.",
     "the dict, or None until a connect has filled it.", "nothing."},
    {R::Device, "getCachedPage1", "Page 1 as decoded at the last connect, without asking the device.",
     "the dict, or None until a connect has filled it.", "nothing."},
    {R::Device, "hasIsduSupport", "Whether the device takes ISDU reads and writes, by its page 1.",
     "True or False; None until a connect has read page 1.", "nothing."},
    // Device drivers: data and pins.
    {R::Device, "transferProcessData", "Write the device's output process data and read its input process data.",
     "the input data as a bytes-like object; None from a Nubix IP master that has sent none yet.",
     "NotConnectedException when the driver is not connected; ValueError or TypeError for data of a wrong kind; "},
    {R::Device, "getWriteProcessData", "The output process data last written to the device.",
     "the data as a bytes-like object.", "NotConnectedException when the driver is not connected; "},
    {R::Device, "setWriteProcessDataValid", "Mark the device's output process data valid or invalid.",
     "the master's answer (an int, as the master's setWriteProcessDataValid); None for a simulated device.",
     "NotSupportedError \"Not supported by this master\" where the master has no such command (ifm, Turck, IQ2); "
     "NotConnectedException when the driver is not connected; "},
    {R::Device, "readDigitalInput", "Read the digital input of pin 2 of the driver's port.",
     "the input as an int (0 or 1); 0 when the driver has no master.",
     "NotConnectedException when the driver is not connected; else what the master's readDigitalInput raises."},
    {R::Device, "writeDigitalOutput", "Set the digital output of pin 2 of the driver's port.", "None.",
     "NotConnectedException when the driver is not connected; else what the master's writeDigitalOutput raises."},
    {R::Device, "getWriteDigitalOutput", "The digital output of pin 2 last written.", "the output as an int.",
     "NotConnectedException when the driver is not connected; else what the master's getWriteDigitalOutput "
     "raises."},
    {R::Device, "readSioInput", "Read the standard (SIO) input of pin 4 of the driver's port.",
     "the input as an int (0 or 1), as the master's readSioInput gives it (TMG: None when the reply carries no "
     "data); 0 when the driver has no master.",
     "NotConnectedException when the driver is not connected; else what the master's readSioInput raises."},
    {R::Device, "writeSioOutput", "Set the standard (SIO) output of pin 4 of the driver's port.", "None.",
     "NotConnectedException when the driver is not connected; else what the master's writeSioOutput raises."},
    {R::Device, "getWriteSioOutput", "The SIO output of pin 4 last written.", "the output as an int.",
     "NotConnectedException when the driver is not connected; else what the master's getWriteSioOutput raises."},
    // Device drivers: events and streams.
    {R::Device, "getStatusEventAvailable", "Whether an event of the device waits, by its status.",
     "True or False.", "what the master's getStatusEventAvailable raises."},
    {R::Device, "getStatusPdInvalid", "Whether the device's input process data are flagged invalid.",
     "True or False.", "what the master's getStatusPdInvalid raises."},
    {R::Device, "getEventCollection", "The events collected for the driver's port.",
     "a list of event tuples (code, type, mode, source, counter, time, text); empty when none came.",
     "nothing."},
    {R::Device, "clearEventCollection", "Empty the event collection of the driver's port.", "None.", "nothing."},
    {R::Device, "getEventCollectionSize", "How many events the collection of the driver's port keeps.",
     "the count (int).", "nothing."},
    {R::Device, "setEventCollectionSize", "Set how many events the collection of the driver's port keeps.",
     "None.", "ValueError or TypeError for a size of a wrong kind."},
    {R::Device, "setEventCallback", "Have callback called on the event timer's thread with each event of the "
     "driver's port, or remove it with None; it is served as the master's setEventCallback says, through iodd.",
     "None.", "TypeError \"Not a callable\" when callback is neither callable nor None; TypeError naming iodd "
     "when a callback is given with an iodd that lacks connected or _parseEvent, which decode its events."},
    {R::Device, "getEventCallback", "The event callback of the driver's port.", "the callable, or None.",
     "nothing."},
    {R::Device, "isStreamingActive", "Whether a process-data stream runs on the driver's port.", "True or False.",
     "nothing."},
    {R::Device, "getStreamTable", "The table of the master's running or last stream.",
     "a Halvix.ProcessDataStreamTable, or None before the first stream.", "nothing."},
    {R::Device, "streamProcessDataGetNumErrors", "How many samples of the master's running stream failed.",
     "the count (int).", "nothing."},
    // The simulated device.
    {R::Device, "setReadProcessData", "Set the input process data that the simulated device sends.", "None.",
     "ValueError or TypeError for data of a wrong kind."},
    {R::Device, "setReadDigitalInput", "Set what the digital input of pin 2 reads: a value, a list stepped "
     "through one element a read, or a callable called with 0, 1, 2, ... on successive reads.",
     "None.", "nothing."},
    {R::Device, "setReadSioInput", "Set what the SIO input of pin 4 reads, as setReadDigitalInput.", "None.",
     "nothing."},
    {R::Device, "plugin", "Plug the simulated device in (into address and port when given).", "None.",
     "DriverException when it cannot be plugged into that port."},
    {R::Device, "unplug", "Unplug the simulated device: its port answers as without a device until plugin().",
     "None.", "nothing."},
    {R::Device, "pluggedin", "Whether the simulated device is plugged in.", "True or False.", "nothing."},
    {R::Device, "setBlobRead", "Set the data that a BLOB read of the simulated device gives.", "None.",
     "nothing."},
    {R::Device, "getBlobWritten", "The data last written to a BLOB of the simulated device.",
     "the data as a bytes-like object (empty when none was written).", "nothing."},
    // Command sets: a master driver holds its family's as master.commands.
    {R::Commands, "__init__", "Make the command set of a master driver (the master driver makes it: use "
     "master.commands).",
     "None.", "nothing."},
    {R::Commands, "has", "Whether the command set offers the command named cmd.", "True or False.", "nothing."},
    {R::Commands, "getNames", "The names of the commands of the set, in alphabetical order.",
     "a tuple of names (str).", "nothing."},
    {R::Commands, "discoveryBlink", "Make the master blink, to find it among others.", "None.",
     "NotImplementedYet where the family's discovery is not built (Turck IP); "},
    {R::Commands, "TmgIpMasterCommands.factoryReset", "Reset the master to its factory settings.", "None.",
     "DriverException when password is not the confirmation word; "},
    {R::Commands, "setRTC", "Set the master's real-time clock to the current date and time.", "None.",
     LINE_FAILED_CMD},
    {R::Commands, "BalluffMasterCommandsV1.configNames", "Read or set the master's name, location and contact on "
     "its web server.",
     "a dict of the current names when no name is given, else None.",
     "DriverException when the web server refuses; OSError when the network fails."},
    {R::Commands, "BalluffMasterCommandsV1.login", "Log in to the master's web server.", "None.",
     "DriverException when the master does not report success; OSError when the network fails."},
    {R::Commands, "logout", "Log out of the master's web server.", "None.", "OSError when the network fails."},
    {R::Commands, "BalluffMasterCommandsV1.reboot", "Restart the master through its web server.", "None.",
     "DriverException when the web server does not answer 200; OSError when the network fails."},
    {R::Commands, "getLog", "Read the master's log from its web server.",
     "a list of entries [number, severity, date, origin, message].", "OSError when the network fails."},
    {R::Commands, "clearLog", "Clear the master's log on its web server.", "None.",
     "OSError when the network fails."},
    {R::Commands, "BalluffMasterCommandsV1.getStatus", "Read the master's LED states from its web server.",
     "a dict of LED states, decoded to texts when decode is true.", "OSError when the network fails."},
    {R::Commands, "getRTC", "Read the master's real-time clock.",
     "the date and time as text in format; a datetime when format is None.", LINE_FAILED_CMD},
    {R::Commands, "setTransparentMode", "Transparent mode of the USB master; not supported by the driver.",
     "never returns.", "DriverException \"Transparent-Mode yet not supported\", whatever the arguments; nothing "
     "is sent."},
    {R::Commands, "IfmMasterCommands.configNames", "Read the master's device tags, or set those given in names or "
     "as keywords (tag name = new text).",
     "the tag dict when nothing is to be written; otherwise the last non-empty write result, or None.",
     LINE_FAILED_CMD},
    {R::Commands, "IfmMasterCommands.getStatus", "Read the master's status node.",
     "a dict: status data-point name to value (enumerations as their texts).",
     "NotSupportedError when the master's data tree has no such node; "},
    {R::Commands, "getIotSetup", "Read the master's IoT set-up node.", "the node's value.",
     "NotSupportedError when the master's data tree has no such node; "},
    {R::Commands, "getIotSecurity", "Read the master's IoT security set-up node.", "the node's value.",
     "NotSupportedError when the master's data tree has no such node; "},
    {R::Commands, "getFieldbusSetup", "Read the master's fieldbus set-up node.", "the node's value.",
     "NotSupportedError when the master's data tree has no such node; "},
    {R::Commands, "getAccessRights", "Read the master's access rights (which interfaces may write).",
     "the access rights as their text.", "NotSupportedError when the master's data tree has no such node; "},
    {R::Commands, "setAccessRights", "Write the master's access rights; \"?\" prints the values it takes.",
     "None when the write was taken (or for \"?\"); the result-code text when the master answers 230.",
     "NotSupportedError when the master's data tree has no such node; "},
    {R::Commands, "getPortPowerControl", "Read the power control of the ports.",
     "a list of dicts, one a port; one dict when one port is asked.",
     "NotSupportedError when the master's data tree has no such node; "},
    {R::Commands, "getTimerSubscriptionInfo", "Read the subscription of a timer of the master.",
     "the \"data\" of the subscription-info reply.", LINE_FAILED_CMD},
    {R::Commands, "unsubscribeTimer", "End the subscription of a timer of the master.", "None.", LINE_FAILED_CMD},
    {R::Commands, "IfmMasterCommands.factoryReset", "Reset the master to its factory settings.", "None.",
     LINE_FAILED_CMD},
    {R::Commands, "IfmMasterCommands.reboot", "Restart the master.", "None.", LINE_FAILED_CMD},
    {R::Commands, "getTree", "List the addresses of the master's data tree below adr.", "a list of addresses (str).",
     "NotSupportedError when the tree has no such node; "},
    {R::Commands, "helpTree", "Help on the master's data tree below adr: the addresses, with their types when adr "
     "ends in \"??\".",
     "None when doPrint is true (the text is printed); else the text.",
     "NotSupportedError when the tree has no such node; "},
    {R::Commands, "getTreeValue", "Read the value of a data point or node of the master's data tree.",
     "the value, as the tree's type gives it (enumerations as texts).",
     "NotSupportedError when the tree has no such address; "},
    {R::Commands, "getTreeValueRaw", "Read a data point or node of the master's data tree as the master sends it.",
     "the raw value.", "NotSupportedError when the tree has no such address; "},
    {R::Commands, "setTreeValue", "Write a data point of the master's data tree; \"?\" prints the values it takes.",
     "the write's result.", "NotSupportedError when the tree has no such address; "},
    {R::Commands, "execTreeService", "Call a service of the master's data tree.", "the service's result data.",
     "NotSupportedError when the tree has no such address; "},
    {R::Commands, "TurckMasterCommands.configNames", "Read the master's names (or the one named).",
     "the names read.", LINE_FAILED_CMD},
    {R::Commands, "getStatistics", "Read the communication statistics of the ports (or of one port) as readable "
     "records.",
     "the records read.", LINE_FAILED_CMD},
    {R::Commands, "getDiagnostics", "Read the diagnostics of the ports (or of one port) as readable records.",
     "the records read.", LINE_FAILED_CMD},
    {R::Commands, "powerControl", "Switch the supply of the devices off or on.", "the reply data of the command.",
     LINE_FAILED_CMD},
    {R::Commands, "setIsduCacheMode", "Set the master's ISDU cache mode.", "the result of the write.",
     LINE_FAILED_CMD},
    {R::Commands, "interferenceActivateInvalidMSeq", "Insert invalid M-sequences into the IO-Link communication, "
     "to test a device (iqInterface hardware 3.0 or later only).",
     "the result of the write.", LINE_FAILED_CMD},
    {R::Commands, "Iq2MasterCommands.factoryReset", "Reset the master to its factory settings.",
     "the result of the write.", LINE_FAILED_CMD},
    {R::Commands, "Iq2MasterCommands.reboot", "Restart the master.", "the result of the write.", LINE_FAILED_CMD},
    {R::Commands, "RestMasterCommands.configNames", "Read and set the master's descriptive names. Not built yet.", "what it gives once built; not built yet, it raises.", NOT_BUILT},
    {R::Commands, "RestMasterCommands.getTreeInfo", "The title and version of the master's REST API, as one text. Not built yet.", "the text (str), once built; not built yet, it raises.", NOT_BUILT},
    {R::Commands, "RestMasterCommands.getTree", "The parameter and command tree of an address: the gateway, a master, a port or a device. Not built yet.", "what it gives once built; not built yet, it raises.", NOT_BUILT},
    {R::Commands, "RestMasterCommands.getTreeTags", "The tags of the REST API with their descriptions. Not built yet.", "what it gives once built; not built yet, it raises.", NOT_BUILT},
    {R::Commands, "RestMasterCommands.helpTree", "Help on the tree, built from the API description, printed or returned. Not built yet.", "what it gives once built; not built yet, it raises.", NOT_BUILT},
    {R::Commands, "RestMasterCommands.getValue", "Read a parameter by its API address. Not built yet.", "what it gives once built; not built yet, it raises.", NOT_BUILT},
    {R::Commands, "RestMasterCommands.setValue", "Write a parameter by its API address. Not built yet.", "what it gives once built; not built yet, it raises.", NOT_BUILT},
    {R::Commands, "RestMasterCommands.execService", "Run a service of the API by its address (post or delete). Not built yet.", "what it gives once built; not built yet, it raises.", NOT_BUILT},
    {R::Commands, "RestMasterCommands.reboot", "Reboot the gateway with all its masters. Not built yet.", "what it gives once built; not built yet, it raises.", NOT_BUILT},
    {R::Commands, "RestMasterCommands.reset", "Reset the gateway with all its masters. Not built yet.", "what it gives once built; not built yet, it raises.", NOT_BUILT},
    {R::Commands, "BalluffRestMasterCommands.login", "Log in to the master (needed for changes of the system). Not built yet.", "what it gives once built; not built yet, it raises.", NOT_BUILT},
    {R::Commands, "SickRestMasterCommands.findMe", "Start or stop the find-me blinking of the master's LED. Not built yet.", "what it gives once built; not built yet, it raises.", NOT_BUILT},
    {R::Commands, "SickRestMasterCommands.getPortOwner", "The port owner (\"Fieldbus\", \"REST\" or \"Logic Editor\") of one port or of all ports. Not built yet.", "what it gives once built; not built yet, it raises.", NOT_BUILT},
    {R::Commands, "SickRestMasterCommands.setPortOwner", "Set the port owner of one port or of all ports. Not built yet.", "what it gives once built; not built yet, it raises.", NOT_BUILT},
    {R::Commands, "SickRestMasterCommands.getDataValue", "Read the data of a parameter and check the state returned. Not built yet.", "what it gives once built; not built yet, it raises.", NOT_BUILT},
    {R::Commands, "SickRestMasterCommands.setDataValue", "Write the data of a parameter and check the state returned. Not built yet.", "what it gives once built; not built yet, it raises.", NOT_BUILT},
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
    {R::Base, "getMasterInfo", "address", "the master's address (IP address, serial port or Bluetooth address)."},
    {R::Base, nullptr, "stat", "a statistics record to add the time to, or None."},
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
    {R::Master, nullptr, "noneIfException", "True: a failed read gives four None instead of raising."},
    {R::Master, nullptr, "value", "the pin value: True or 1 on, False or 0 off; a list of values for a list of ports."},
    {R::Master, "setReadDigitalInput", "value", "a value, a list of values or a callable of the read count."},
    {R::Master, "setReadSioInput", "value", "a value, a list of values or a callable of the read count."},
    {R::Master, nullptr, "pdValid", "True: the output process data are valid."},
    {R::Master, nullptr, "pdIn", "the input process data (bytes or bytearray)."},
    {R::Master, nullptr, "invalid", "True: the data are flagged invalid."},
    {R::Master, nullptr, "pinCQ", "the new IoddMasterDriver.Mode of pin 4; None leaves it."},
    {R::Master, nullptr, "pinDIO", "the new IoddMasterDriver.DioMode of pin 2; None leaves it."},
    {R::Master, nullptr, "inBytes", "the input process data length in bytes."},
    {R::Master, nullptr, "outBytes", "the output process data length in bytes."},
    {R::Master, nullptr, "dsCfg", "the IoddMasterDriver.DataStorageCfg of the port."},
    {R::Master, nullptr, "iolVer", "the IoddMasterDriver.IolVersion the master validates against."},
    {R::Master, nullptr, "inspLevel", "the IoddMasterDriver.InspectionLevel of the validation."},
    {R::Master, "setPortConfig", "vid", "the vendor ID the master validates against; 0: none."},
    {R::Master, "setPortConfig", "did", "the device ID the master validates against; 0: none."},
    {R::Master, "setDataStorage", "vid", "the vendor ID of the stored device."},
    {R::Master, "setDataStorage", "did", "the device ID of the stored device."},
    {R::Master, nullptr, "chksum", "the checksum of the stored parameter set."},
    {R::Master, nullptr, "indexList", "the (index, subindex) pairs stored, in order."},
    {R::Master, nullptr, "dsdata", "{index: {subindex: data}} of the stored parameters."},
    {R::Master, nullptr, "ds0", "the family's extra item of the image, or None."},
    {R::Master, nullptr, "cmd", "an IoddMasterDriver.DataStorageCmd member (or its number)."},
    {R::Master, nullptr, "lastPort", "False while more ports of a series follow; True for the last."},
    {R::Master, "setPortConfig", "check", "with lastPort: check for a device once the last port is set."},
    {R::Master, nullptr, "cqModeOnly", "True: read only the mode of pin 4."},
    {R::Master, nullptr, "identIndexes", "one index, or the indexes to read."},
    {R::Master, nullptr, "logger", "the logger of the reading messages; None: the host API object's."},
    {R::Master, "getDeviceInfo", "ports", "a port, a list of ports, or None for all."},
    {R::Master, "getPortModes", "ports", "a port, a list of ports, or None for all."},
    {R::Master, "getDevices", "ports", "a port, a list of ports, or None for all."},
    {R::Master, "getDevices", "maxNum", "the most devices to list; 0: no limit."},
    {R::Master, "getDevices", "options", "listing options, flat, or None."},
    {R::Master, "getSimDevices", "ports", "a port, a list of ports, or None for all."},
    {R::Master, nullptr, "onlyConnected", "True: only connected devices; None: all."},
    {R::Master, nullptr, "onlyActive", "True: only active devices; None: all."},
    {R::Master, nullptr, "unlist", "True: one object instead of a list of one."},
    {R::Master, nullptr, "raiseException", "True: a port without a device raises."},
    {R::Master, nullptr, "size", "the number of events to keep; 0: none."},
    {R::Master, "setEventCallback", "callback", "called with each event, as iodd._parseEvent gives it; None removes "
     "it."},
    {R::Master, "setEventCallback", "iodd", "the host API object that serves the callback: it has connected and "
     "_parseEvent(event, port, dio, n) (see above)."},
    {R::Master, "getStatusEventAvailable", "port", "the port, counted from 0."},
    {R::Master, "getEventCollection", "port", "the port, counted from 0; None: every port."},
    {R::Master, "clearEventCollection", "port", "the port, counted from 0; None: every port."},
    {R::Master, "getEventCollectionSize", "port", "the port, counted from 0, or None."},
    {R::Master, "setEventCallback", "port", "the port, counted from 0; None: every port."},
    {R::Master, "getEventCallback", "port", "the port, counted from 0; None: the callback of every port."},
    {R::Master, "isStreamingActive", "port", "the port, counted from 0; None: any port."},
    {R::Master, "triggerEvent", "code", "the event code (0 to 0xFFFF)."},
    {R::Master, "triggerEvent", "evtype", "a Kavrel.EventType."},
    {R::Master, "triggerEvent", "mode", "a Kavrel.EventMode."},
    {R::Master, "triggerEvent", "source", "a Kavrel.EventSource."},
    {R::Master, "triggerEvent", "delay", "seconds to wait before the event is raised; 0: at once."},
    {R::Master, nullptr, "bid", "the BLOB ID."},
    {R::Master, "setBlobRead", "data", "the data the BLOB read gives."},
    {R::Master, "unplug", "force", "True: unplug even with connected devices."},
    {R::Master, "reconnect", "options", "the master's options, flat, or None."},
    {R::Master, "reconnect", "retries", "further connect attempts after a failed one; -1: no limit."},
    {R::Master, "reconnect", "delay", "seconds between the attempts."},
    {R::Base, "createSimMasterDriver", "address", "the name of the new simulated master."},
    {R::Base, "createSimMasterDriver", "numPorts", "the number of its ports."},
    {R::Base, "createSimMasterDriver", "masterEventMode", "the style of its master events: \"TMG\", \"IFM\" or "
     "\"STD\"; None: the default."},
    {R::Base, "createSimMasterDriver", "options", "its options, flat, or None."},
    {R::Base, "getSimMasterDrivers", "address", "the name of one simulated master; None: all."},
    {R::Device, nullptr, "value", "the pin value: True or 1 on, False or 0 off."},
    {R::Device, "setReadDigitalInput", "value", "a value, a list of values or a callable of the read count."},
    {R::Device, "setReadSioInput", "value", "a value, a list of values or a callable of the read count."},
    {R::Device, nullptr, "pdValid", "True: the output process data are valid."},
    {R::Device, nullptr, "pdIn", "the input process data (bytes or bytearray)."},
    {R::Device, nullptr, "invalid", "True: the data are flagged invalid."},
    {R::Device, nullptr, "identIndexes", "one index, or the indexes to read."},
    {R::Device, "getDeviceInfo", "data", "not used."},
    {R::Device, nullptr, "size", "the number of events to keep; 0: none."},
    {R::Device, "setEventCallback", "callback", "called with each event, as iodd._parseEvent gives it; None removes "
     "it."},
    {R::Device, "setEventCallback", "iodd", "the host API object that serves the callback: it has connected and "
     "_parseEvent(event, port, dio, n), as the master's setEventCallback says."},
    {R::Device, nullptr, "diag", "True: the state for a diagnosis (the device status asks it so to tell "
     "preoperate); the drivers answer it as without."},
    {R::Device, "plugin", "address", "the simulated master to plug into; None: the one it was in."},
    {R::Device, "plugin", "port", "the port to plug into; None: the one it was in."},
    {R::Device, "unplug", "force", "True: unplug even while connected."},
    {R::Device, nullptr, "bid", "the BLOB ID."},
    {R::Device, "setBlobRead", "data", "the data the BLOB read gives."},
    // Command sets.
    {R::Commands, "__init__", "master", "the master driver the commands go to."},
    {R::Commands, "has", "cmd", "a command name."},
    {R::Commands, nullptr, "password", "the password (TMG IP factoryReset: the confirmation word)."},
    {R::Commands, nullptr, "user", "the user name of the web server."},
    {R::Commands, nullptr, "username", "the user name."},
    {R::Commands, nullptr, "name", "the new name; None: leave it."},
    {R::Commands, nullptr, "location", "the new location; None: leave it."},
    {R::Commands, nullptr, "contact", "the new contact; None: leave it."},
    {R::Commands, nullptr, "decode", "True: LED states as texts."},
    {R::Commands, nullptr, "format", "a strftime format; None: a datetime."},
    {R::Commands, nullptr, "names", "a dict of tag name to new text, or None: read only."},
    {R::Commands, "TurckMasterCommands.configNames", "names", "a name to read, or None: all."},
    {R::Commands, nullptr, "kwargs", "tag name = new text, each a tag to write."},
    {R::Commands, nullptr, "access", "the new access rights (text or number); \"?\": print the values it takes."},
    {R::Commands, nullptr, "ports", "a port, a list of ports, or None for all."},
    {R::Commands, nullptr, "port", "the port, counted from 0; None: the master itself."},
    {R::Commands, "getTree", "port", "True: list below the first port; False: from the root."},
    {R::Commands, "helpTree", "port", "True: list below the first port; False: from the root."},
    {R::Commands, nullptr, "timer", "the timer's index."},
    {R::Commands, nullptr, "adr", "the data-tree address (\"iotsetup/accessrights\"); from the root when it "
     "starts with \"/\"."},
    {R::Commands, nullptr, "cid", "the client id of the request; -1: the driver's."},
    {R::Commands, nullptr, "typeFilter", "only addresses of this type; None: all."},
    {R::Commands, nullptr, "doPrint", "True: print the text; False: return it."},
    {R::Commands, "getTreeValueRaw", "check", "True: check the master's result code."},
    {R::Commands, "execTreeService", "check", "True: check the master's result code."},
    {R::Commands, "setTreeValue", "value", "the value to write; \"?\": print the values it takes."},
    {R::Commands, "execTreeService", "data", "the data of the request, or None."},
    {R::Commands, nullptr, "switch", "False switches the supply off, True on."},
    {R::Commands, nullptr, "mode", "0 cache off, 1 cache on, 2 fast ISDU processing."},
    {R::Commands, nullptr, "freq", "invalid M-sequences per three repeated ones: 0 (off), 1, 2 or 3."},
    {R::Commands, nullptr, "itype", "the interference: 0 a wrong CRC, 1 a wrong length, 2 a wrong message type."},
    {R::Commands, nullptr, "tPowerDown1", "not used: transparent mode is not supported."},
    {R::Commands, nullptr, "tRecover1", "not used."},
    {R::Commands, nullptr, "initiateWakeup", "not used."},
    {R::Commands, nullptr, "tWakeup", "not used."},
    {R::Commands, nullptr, "transmissionFlags", "not used."},
    {R::Commands, nullptr, "baudrate", "not used."},
    {R::Commands, nullptr, "tMinWait", "not used."},
    {R::Commands, nullptr, "tWaitReturn", "not used."},
    {R::Commands, nullptr, "tPowerDown2", "not used."},
    {R::Commands, nullptr, "startPattern", "not used."},
    {R::Commands, nullptr, "returnPattern", "not used."},
    // Every layer.
    {R::None, nullptr, "index", "the ISDU index (0 to 65535)."},
    {R::None, nullptr, "subIdx", "the subindex; 0 is the whole parameter."},
    {R::None, "write", "data", "the bytes to write (bytes or bytearray)."},
    {R::Master, "RestMasterDriver.write", "data", "the bytes to write (bytes, bytearray or a list of ints)."},
    {R::None, "read", "data", "a simulated device's source of the value; the others ignore it."},
    {R::None, nullptr, "simAccessRightsCheck", "a simulated device checks the access rights; the others ignore it."},
    {R::None, nullptr, "simWriteValueCheck", "a simulated device checks the value; the others ignore it."},
    {R::None, nullptr, "noLock", "True when the caller already holds the master's lock."},
    {R::None, nullptr, "pdOut", "the output process data (bytes or bytearray)."},
    {R::Master, nullptr, "pdOut", "the output process data (bytes or bytearray); for a list of ports the same data "
     "for each or a list of them, one a port (the masters of one port, IQ2 and Nubix, take the data only)."},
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

// Compares contents, not pointers, and gives false for a null a. That lets the lookups pass
// optional table fields straight in: a nullptr op in ARGS does not match a name by accident, and
// no std::string is compared with a null pointer, which would be undefined. A null op as wildcard
// is therefore handled by arg_text itself.
bool same(const char* a, const std::string& b) { return a && b == a; }

// An entry named "Class.op" is that class's own text; it goes before the one of every class ("op").
const OpText* op_text(R role, const std::string& cls, const std::string& name) {
    // Remembers the bare entry while the scan goes on, because a class entry further down must
    // still be able to beat it. Returning at the first bare match would give RestMasterDriver the
    // common "write" text, whose return value differs from that class's own.
    const OpText* plain = nullptr;
    // A linear walk over the whole table unless a class entry ends it early. It runs once for each
    // op_doc call, and the pointer handed back points into the constant table, so it stays valid
    // for the life of the program and must not be freed.
    for (const OpText& t : OPS) {
        // Without this test the first layer holding the name could answer for another one:
        // "connect" exists for Base, Master and Device, with different return values.
        if (t.role != role) continue;
        // The most specific match there is, so the search can stop here. For cls "Iq2MasterDriver"
        // and name "readProcessData" the string built is "Iq2MasterDriver.readProcessData", which
        // has its own row. If two rows carried the same class name and operation, the first would
        // win.
        if (same(t.name, cls + "." + name)) return &t;
        // Overwrites an earlier bare match, so of two bare rows with the same role and name the
        // last one counts, the reverse of the rule for class rows. Keep bare names unique within a
        // role to avoid depending on this.
        if (same(t.name, name)) plain = &t;
    }
    // Null when neither form was found. op_doc takes that as "nothing to say" and returns an empty
    // string, so a newly added operation needs a row in OPS before it gets any generated text.
    return plain;
}

// Finds the best text for one parameter by scoring each entry that fits, not by table order. An
// entry fits when its argument name is equal and its role and op are either wildcards or match.
// Example: for "iodd" of a Master's streamProcessDataStart, the entry for any Master operation
// scores 1 and the one for that operation in any layer scores 2, so the second is taken.
const char* arg_text(R role, const std::string& cls, const std::string& op, const std::string& arg) {
    const ArgText* best = nullptr;
    // Starts below the lowest possible rank. An entry with neither role nor op scores 0 and must
    // still replace "nothing found"; starting at 0 would lose the texts of "noLock", "index" and
    // other arguments described for every layer.
    int best_rank = -1;
    for (const ArgText& t : ARGS) {
        // The argument name has no wildcard, so this test comes first and throws out nearly all
        // rows before the class and operation strings are built for the comparison below.
        if (!same(t.arg, arg)) continue;
        // None in the entry stands for every layer, so it passes; any other role must be the
        // caller's. A "port" text for Master is thus not used for a command set, where None means
        // the master itself and not any port.
        if (t.role != R::None && t.role != role) continue;
        // True for an entry written for this very class and operation, such as
        // "RestMasterDriver.write" with its "data" text that also allows a list of ints. The null
        // test in front spares the string building for entries that hold for any operation.
        const bool own = t.op && same(t.op, cls + "." + op);
        // Drops entries written for a different operation or a different class. An entry with a
        // null op passes as a wildcard, and one in "Class.op" form passes through own, since it
        // would not equal the bare operation name.
        if (t.op && !own && !same(t.op, op)) continue;
        // The weights are powers of two, so one more specific part outweighs all the lesser ones
        // together: class entry 4, named operation 2, named role 1. A class entry also has an op,
        // so it scores 6 or 7; a bare operation scores 2 or 3; a wildcard operation scores 0 or 1.
        // For "pdOut" of a Master the common entry gives 0 and the Master entry gives 1, so the
        // longer text about lists of ports is used.
        const int rank = (own ? 4 : 0) + (t.op ? 2 : 0) + (t.role != R::None ? 1 : 0);
        // Strictly greater, so the first of two equally ranked entries stays. The comma keeps both
        // assignments under the one if; turning it into a semicolon without adding braces would
        // update best_rank for each fitting entry and leave best pointing at a different one.
        if (rank > best_rank) best = &t, best_rank = rank;
    }
    // Null tells op_doc to use one of its fallback sentences, so a missing argument text does not
    // stop the rest of the documentation from being built.
    return best ? best->text : nullptr;
}

// A default as a caller writes it: the member name of an enumeration, else its repr.
std::string default_text(py::handle value) {
    // An enumeration member in Python carries its own name here. A missing attribute comes back as
    // a null object rather than an exception, so plain values such as 0 or None simply fall
    // through to repr.
    py::object name = getattr_or_null(value, "name");
    // Asks the type and not the value: __members__ on the class is what marks an enumeration. The
    // name attribute alone would not do, since other objects have one too; a logging.Logger has a
    // name, and printing it as Logger.<name> would be no usable default.
    py::object members = getattr_or_null(py::type::handle_of(value), "__members__");
    // The string test is needed besides the null tests, because a Python None is a non-null
    // object: an enumeration value whose name is None passes the first two and is caught here. It
    // then goes to repr instead of being shown as "Class.None".
    if (name && members && PyUnicode_Check(name.ptr()))
        return str_of(getattr_or_null(py::type::handle_of(value), "__name__")) + "." + str_of(name);
    // repr keeps the quotes and the type visible: an empty string prints as '' and not as nothing,
    // a text default keeps its quotes, and False, 0 and None can be told apart. It runs Python
    // code of the object, so an exception raised there passes up through op_doc.
    return str_of(py::repr(value));
}

// Completes a raises text that is left open. "MasterNotConnectedException when the master is not
// connected; " gets LINE_FAILED added, while "as getMaster." comes back as a plain copy. The text
// must not be null, as strlen reads it at once.
std::string with_line(const char* text) {
    const std::size_t n = std::strlen(text);
    // The length test has to come first: n is unsigned, so for an empty or one-character text n -
    // 2 would wrap to a huge index. Both characters are required, so a text ending in a bare
    // semicolon, or in a semicolon and two spaces, is not continued.
    if (n >= 2 && text[n - 2] == ';' && text[n - 1] == ' ') return std::string(text) + LINE_FAILED;
    return text;
}

// `text` in lines of at most 100 characters, each after `indent` spaces (the first after `first`).
std::string wrapped(const std::string& first, const std::string& text, std::size_t indent) {
    // Counted in bytes, since the lengths below come from std::string. A default whose repr holds
    // non-ASCII characters in UTF-8 therefore breaks somewhat earlier than its visible width would
    // ask for.
    constexpr std::size_t width = 100;
    // Put after each break made here. The first line gets its indentation from first instead,
    // which is why op_doc passes both: "    port:" as first with indent 8 gives a hanging
    // paragraph under the name.
    const std::string pad(indent, ' ');
    std::string out = first;
    // The column includes first, so the opening line keeps to the same limit. With first "
    // port:" the count starts at 9; adding the word "the" with its space makes 13.
    std::size_t col = first.size();
    // True while nothing stands on the current line except padding, which tells the loop not to
    // put a space before the next word. A non-empty first counts as content. op_doc relies on that
    // for the sections: it passes three spaces, and the space added before the first word makes
    // the four-space indent.
    bool fresh = first.empty();
    std::size_t i = 0;
    // Takes one word a turn. An empty text skips the loop and gives first plus a line break. A
    // space at the very end of the text is dropped, because i then equals the size and no word is
    // left to put it in front of.
    while (i < text.size()) {
        // Splits at single spaces only. Two spaces in a row give a word of length 0 between them,
        // so the double space is kept inside a line. A line break inside the text is treated as an
        // ordinary character of a word and does not reset col.
        std::size_t j = text.find(' ', i);
        if (j == std::string::npos) j = text.size();
        const std::size_t len = j - i;
        // The 1 is the space that would go before the word. At column 90 a word of 9 characters
        // ends at 100 and stays; one of 10 would end at 101 and moves down. The fresh test keeps a
        // word that is longer than the line from causing break after break: it is written whole on
        // a line of its own, which then exceeds the limit.
        if (!fresh && col + 1 + len > width) {
            out += "\n" + pad;
            // Restarts the count at the padding just written, not at 0. Otherwise continuation
            // lines could run past the limit by the width of the indent.
            col = indent;
            fresh = true;
        }
        // Runs after the break decision on purpose: a word that has just moved to a new line
        // stands directly after the padding, with no extra space that would push it out of line
        // with its neighbours.
        if (!fresh) {
            out += ' ';
            ++col;
        }
        out.append(text, i, len);
        col += len;
        fresh = false;
        // Steps over the space that ended the word. For the last word j is the size of the text,
        // so i becomes size + 1 and the loop condition ends the walk.
        i = j + 1;
    }
    // The closing line break is part of the result, so op_doc can join sections by adding strings.
    // Where a following piece starts with "\n", the two together make the empty line between
    // sections.
    return out + "\n";
}

// Tells whether cls is, or derives at any depth from, the class called root in the module
// tarnvik.base._KavrelBase. It compares names instead of asking for the class object, so nothing
// has to be imported or passed in.
bool has_base(py::handle cls, const char* root) {
    py::object mro = getattr_or_null(cls, "__mro__");
    // An object without __mro__ is no class in the usual sense, so the answer is a plain no
    // instead of an error.
    if (!mro) return false;
    // The method resolution order starts with cls itself and goes on through all its ancestors. A
    // direct base that is the root class is therefore found in the first step, and a distant one
    // further along, with no recursion needed here.
    for (py::handle c : mro) {
        py::object name = getattr_or_null(c, "__name__");
        py::object module = getattr_or_null(c, "__module__");
        // The module has to agree as well as the name, so an unrelated class that happens to be
        // called Kavrel elsewhere does not count. The string is tied to the Python module path: if
        // these base classes move to another module, each lookup quietly turns false and doc_role
        // loses its fallback.
        if (name && module && str_of(name) == root && str_of(module) == "tarnvik.base._KavrelBase") return true;
    }
    return false;
}

// True also when s equals tail, so a class named just "MasterDriver" is recognised, and true for
// an empty tail. The comparison is case-sensitive.
bool ends_with(const std::string& s, const char* tail) {
    const std::size_t n = std::strlen(tail);
    // The size test guards the subtraction: with s shorter than tail, s.size() - n would wrap
    // round and compare would throw std::out_of_range. Short-circuiting keeps that call from being
    // reached. For "RestMasterDriver" and "MasterDriver" the compare starts at 16 - 12 = 4.
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace op_docs

// Gives the paragraph that describes_classes appends for a layer. The name is worked into the Base
// and Device texts, where the reader is told to make an object of that class, and has no effect on
// the other two, whose objects are handed out by another driver. The text is one unwrapped line,
// unlike the output of op_doc.
std::string class_doc(DocRole role, const std::string& name) {
    switch (role) {
        case DocRole::Base:
            // The adjacent literals are joined first and the name is then inserted through
            // std::string's operator+. Keep the name between two literal groups when editing; two
            // literals joined by a plus sign would not compile.
            return "The base driver of a master family: it discovers the family's masters and opens their master "
                   "drivers. Make one with " + name + "(options={...}) (one a family at a time); getMaster(address, "
                   "connect=True) opens a master, close() releases it with its masters.";
        case DocRole::Master:
            // Leads the reader to getMaster instead of the constructor, so the class name is left
            // out. The text is thus the same for all master classes, and the repeat test in
            // describe_classes compares against this one fixed paragraph.
            return "The master driver of one master: the parameters, process data, pins, events, port set-up "
                   "and streams of its ports, and its command set as commands. Get one from the family's base "
                   "driver: base.getMaster(address, connect=True); disconnect() ends the connection.";
        case DocRole::Device:
            // For the name "RestIp" this reads "Make one with RestIp(master, port, iodd) on a
            // connected master driver of its family". Because the name is part of the paragraph, a
            // copy of another device class's docstring does not count as already described.
            return "The device driver of one port of a master: the device's parameters, process data, pins, "
                   "events and streams. Make one with " + name + "(master, port, iodd) on a connected master "
                   "driver of its family (master.getDriverType() names the class), then connect() it.";
        case DocRole::Commands:
            return "Commands of a master beyond the common operations. Not made by hand: a master driver of the "
                   "family holds its set as master.commands; getNames() lists the commands.";
        // Reached for DocRole::None. The empty string is the signal for describe_classes to leave
        // the class alone, so a new role needs its own case here before its classes get a
        // paragraph.
        default:
            return {};
    }
}

// Goes through an iterable of Python classes and extends their docstrings in place. It may be run
// again on the same classes without adding the paragraph twice. An exception from an attribute
// access ends the loop, and the classes already handled keep their new text.
void describe_classes(py::handle classes) {
    for (py::handle cls : classes) {
        const std::string name = str_of(cls.attr("__name__"));
        // Name and direct bases are enough for doc_role to find the layer. The name is passed on
        // to class_doc as well, since two of the four paragraphs quote it.
        const std::string more = class_doc(doc_role(name, cls.attr("__bases__")), name);
        // Classes that fit no layer give an empty text and are skipped here. The test also matters
        // for the next steps: find with an empty string succeeds at position 0, so such a class
        // must be sorted out before the repeat test is asked to mean anything.
        if (more.empty()) continue;
        // Looks in the class's own __dict__, so that text belonging to a base is not mistaken for
        // this class's and copied down. get returns None both for a missing entry and for a class
        // without a docstring, so one test covers the two.
        py::object own = cls.attr("__dict__").attr("get")("__doc__");
        // None has to become an empty string explicitly; converting it as it is would risk putting
        // the word "None" at the head of the help text.
        const std::string text = own.is_none() ? std::string() : str_of(own);
        // Keeps a second run from repeating the paragraph. It searches the whole docstring, not
        // just its end, so text added after the paragraph does not defeat it. A changed wording in
        // class_doc no longer matches, and a class described with the old wording in the same
        // process would get both.
        if (text.find(more) != std::string::npos) continue;
        // An existing docstring stays first and unchanged, with an empty line before the added
        // paragraph, so help() still opens with the class's own words. The test for an empty text
        // avoids two leading line breaks.
        cls.attr("__doc__") = py::str(text.empty() ? more : text + "\n\n" + more);
    }
}

// Sorts a class into a layer, by its name first and by its ancestors second. It needs the name and
// the tuple of direct bases, not the class object. The result decides which rows of both tables
// apply, so a class that ends up as None gets neither a class paragraph nor operation texts.
DocRole doc_role(const std::string& class_name, const py::tuple& bases) {
    using namespace op_docs;
    // The name tests need no module, so they also hold for the root classes themselves, whose own
    // bases would not lead to a match. The price is that any class with such a suffix counts,
    // whatever it derives from.
    if (ends_with(class_name, "BaseDriver")) return DocRole::Base;
    if (ends_with(class_name, "MasterDriver")) return DocRole::Master;
    // An exact match, not a suffix: this is the root of the device drivers. Other device classes
    // carry names without a common pattern, such as "RestIp", and are recognised through their
    // bases further down.
    if (class_name == "Kavrel") return DocRole::Device;
    // Searches anywhere in the name, because a version may follow the word:
    // "BalluffMasterCommandsV1" contains "Commands" but does not end in it. Command sets have no
    // test in the loop below, so a class of commands without this word in its name is not
    // recognised.
    if (class_name.find("Commands") != std::string::npos) return DocRole::Commands;
    // The fallback for names that say nothing. Bases are tried in declaration order and each is
    // checked against all three roots before the next one, so with several driver bases the first
    // that matches decides the layer.
    for (py::handle b : bases) {
        // Each call looks through the whole ancestry of b, so a class several steps away from the
        // root is still found. Since b itself is part of its own resolution order, deriving
        // directly from the root works in the same way.
        if (has_base(b, "IoddBaseDriver")) return DocRole::Base;
        if (has_base(b, "IoddMasterDriver")) return DocRole::Master;
        if (has_base(b, "Kavrel")) return DocRole::Device;
    }
    // No layer found. Both op_doc and class_doc answer this role with an empty string, so
    // unrelated classes keep whatever documentation they have.
    return DocRole::None;
}

// Puts together the complete docstring of one operation. cls selects class-specific rows, params
// supplies the argument list in signature order, and own is the docstring the operation already
// has, or empty. An empty result means there is nothing to add; otherwise the text has no line
// break at its end.
std::string op_doc(DocRole role, const std::string& cls, const std::string& name, const std::vector<Param>& params,
                   const std::string& own) {
    using namespace op_docs;
    // Has to come before the lookups: None in an ArgText row means "every layer", so going on with
    // it as the caller's role would mix a wildcard with a real layer.
    if (role == DocRole::None) return {};
    const OpText* t = op_text(role, cls, name);
    // Without a row there are no Returns and Raises texts, so no half-filled page is made. Note
    // that own is not handed back in this case; a caller that wants to keep it has to test for the
    // empty string.
    if (!t) return {};
    // The operation's own docstring replaces the table's description and is taken over unwrapped,
    // with its line breaks intact. The table text is wrapped from column 0. Both end in one line
    // break, and the "\n" in front of "Arguments:" then makes the empty line.
    std::string doc = own.empty() ? wrapped("", t->what, 0) : own + "\n";
    doc += "\nArguments:\n";
    // Counts the lines actually printed. params.size() would not do, because self and the
    // keyword-only entries are left out: a method that takes just self has one parameter and must
    // still show "none.".
    std::size_t listed = 0;
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Param& p = params[i];
        // Entries of this kind get no line and do not count as listed. From here on a kind other
        // than Plain is therefore VarArgs or VarKw, which the choice of the fallback text below
        // depends on.
        if (p.kind == Param::KwOnly) continue;
        // Only a plain first parameter is taken for the bound object. A later parameter that
        // happens to be called cls is documented like any other, and so is a variadic one in first
        // place.
        if (i == 0 && p.kind == Param::Plain && (p.name == "self" || p.name == "cls")) continue;
        const char* text = arg_text(role, cls, name, p.name);
        // For *args and **kwargs without a table entry. An entry goes first where there is one:
        // under Commands "kwargs" has its own text about tag names, while the other layers have
        // none and print this sentence.
        if (!text && p.kind != Param::Plain) text = "passed on unchanged.";
        // Comes after the variadic fallback, so it is reached by plain parameters alone. It also
        // makes sure text is not null before it is turned into a std::string two lines down.
        if (!text) text = "see the user's guide.";
        const char* star = p.kind == Param::VarArgs ? "*" : p.kind == Param::VarKw ? "**" : "";
        std::string line = text;
        // Tests whether a default exists, not whether it is true: a default of None, 0 or False is
        // a real Python object and is printed. For "port" of a Master's readEvent with default
        // None the line becomes "the port, counted from 0; None: any port. Default: None.".
        if (p.def) line += " Default: " + default_text(p.def) + ".";
        // The name stands at column 4 and continuation lines at column 8, so names stay easy to
        // spot in a long list. The stars are added here and not in the lookup, as the table holds
        // bare names. The default is already part of line, so it is wrapped together with the
        // text.
        doc += wrapped("    " + std::string(star) + p.name + ":", line, 8);
        ++listed;
    }
    // Keeps the section from being empty, so that each generated page has the same three headings
    // whether or not the operation takes arguments.
    if (!listed) doc += "    none.\n";
    // The three spaces passed as first plus the space wrapped puts before the first word give an
    // indent of four, equal to the continuation lines. with_line must run before wrapping, so that
    // the added failure sentence is broken into lines with the rest.
    doc += "\nReturns:\n" + wrapped("   ", t->returns, 4) + "\nRaises:\n" + wrapped("   ", with_line(t->raises), 4);
    // Takes off the line break that wrapped put after the Raises text, so the docstring ends with
    // its last word. The string cannot be empty here, as the headings have been added by now. If a
    // section is added after Raises, this has to stay the last step.
    doc.pop_back();
    return doc;
}

}  // namespace tv
