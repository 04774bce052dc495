#include "framework/master/master_driver.hpp"

namespace tv::framework {

void add_interface_ops(OpBodies& b) {
    for (const char* name :
         {"getLostDeviceInfo", "hasConnectionError", "isWrongDevice", "getPortMode", "getPortConfig",
          "setPortConfig", "getDeviceInfo", "getDevices", "connect", "disconnect", "read", "prepareMultiData",
          "readMultiData", "writeMultiData", "write", "readProcessData", "writeProcessData", "transferProcessData",
          "getWriteProcessData", "readDigitalInput", "writeDigitalOutput", "getWriteDigitalOutput", "readSioInput",
          "writeSioOutput", "getWriteSioOutput", "dataStorageCommand", "getDataStorage", "setDataStorage"})
        b[name] = {abstract()};
    // Unlike the other operations, this one fails with the built-in error itself.
    b["multiDataCapabilities"] = {[](Args&) -> py::object { raise(PyExc_NotImplementedError); }};
}

}  // namespace tv::framework
