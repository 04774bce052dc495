// Validation-and-backup codes of a port, to and from data storage, inspection level and revision.
#include "framework/master/common_master.hpp"

#include "common/pyutil.hpp"

namespace tv::framework {

using namespace master_util;

Impl cfg_to_backup_mode() {
    return [](Args& a) -> py::object {
        py::handle self = a[0], insp = a[1], ds = a[2], rev = a[3];
        const bool compat = insp.equal(member("InspectionLevel", "COMPATIBLE"));
        const bool ds_disabled = ds.equal(member("DataStorageCfg", "DISABLED"));
        int code = -1;
        if (ds_disabled && insp.equal(member("InspectionLevel", "NO_CHECK"))) {
            code = 0;
        } else if (compat && rev.equal(member("IolVersion", "IOL_10"))) {
            if (ds_disabled) code = 1;
        } else if (compat && rev.equal(member("IolVersion", "IOL_11"))) {
            if (ds_disabled) {
                code = 2;
            } else if (ds.equal(member("DataStorageCfg", "UPLOAD_DOWNLOAD"))) {
                code = 3;
            } else if (ds.equal(member("DataStorageCfg", "DOWNLOAD"))) {
                code = 4;
            }
        }
        if (code < 0) {
            py::str msg = py::str(self.attr("driverName")()) +
                          py::str(" does not support the given combination of DS config, inspection level and "
                                  "IO-Link revision: ") +
                          py::str(ds) + py::str(", ") + py::str(insp) + py::str(", ") + py::str(rev);
            raise(halvix_attr("NotSupportedError")(msg));
        }
        return py::make_tuple(code, py::bool_(compat));
    };
}

Impl parse_ds_mode() {
    return [](Args& a) -> py::object {
        py::handle self = a[0], dsmode = a[1], port = a[2], status_ok = a[3], rev_in = a[4], no_lock = a[5];
        py::object ds = member("DataStorageCfg", "DISABLED");
        py::object rev = member("IolVersion", "IOL_11");
        py::object insp = member("InspectionLevel", "COMPATIBLE");
        if (dsmode.equal(py::int_(0))) {
            insp = member("InspectionLevel", "NO_CHECK");
            if (rev_in.is_none() && truthy(status_ok)) {
                py::object page = self.attr("readPage1")(port, py::arg("noLock") = no_lock);
                py::object record = py::tuple(page)[0];
                // Without a page the revision stays open: 1.1.
                if (!record.is_none() && py::object(record["IO-Link Version ID"]).equal(py::str("1.0")))
                    rev = member("IolVersion", "IOL_10");
            }
        } else if (dsmode.equal(py::int_(1))) {
            rev = member("IolVersion", "IOL_10");
        } else if (dsmode.equal(py::int_(3))) {
            ds = member("DataStorageCfg", "UPLOAD_DOWNLOAD");
        } else if (dsmode.equal(py::int_(4))) {
            ds = member("DataStorageCfg", "DOWNLOAD");
        }
        if (!rev_in.is_none()) rev = py::reinterpret_borrow<py::object>(rev_in);
        return py::make_tuple(insp, rev, ds);
    };
}

}  // namespace tv::framework
