// Validation-and-backup codes of a port, to and from data storage, inspection level and revision.
#include "framework/master/common_master.hpp"

#include "common/family/names.hpp"
#include "common/pyutil.hpp"

namespace tv::framework {

using namespace master_util;

// Maps the three settings to (code, compatible). NO_CHECK with storage disabled is 0, whatever the
// revision. COMPATIBLE with revision 1.0 and storage disabled is 1; with revision 1.1 it is 2 for
// DISABLED, 3 for UPLOAD_DOWNLOAD and 4 for DOWNLOAD. Every other combination raises
// NotSupportedError.
Impl cfg_to_backup_mode() {
    return [](Args& a) -> py::object {
        py::handle self = a[0], insp = a[1], ds = a[2], rev = a[3];
        // The caller's values compare through their own `__eq__`, which may be Python code: each member is
        // held in a `Ref` across its comparison.
        auto is = [](py::handle value, const char* cls, const char* name) {
            Ref m = Ref::from(member(cls, name));
            return compare(value, m, Py_EQ);
        };
        const bool compat = is(insp, "InspectionLevel", "COMPATIBLE");
        const bool ds_disabled = is(ds, "DataStorageCfg", "DISABLED");
        // Stays at -1 until a combination matches. COMPATIBLE with revision 1.0 and storage
        // enabled, for instance, enters its branch but sets no code, and so ends in the error
        // below.
        int code = -1;
        if (ds_disabled && is(insp, "InspectionLevel", "NO_CHECK")) {
            code = 0;
        } else if (compat && is(rev, "IolVersion", "IOL_10")) {
            if (ds_disabled) code = 1;
        } else if (compat && is(rev, "IolVersion", "IOL_11")) {
            if (ds_disabled) {
                code = 2;
            } else if (is(ds, "DataStorageCfg", "UPLOAD_DOWNLOAD")) {
                code = 3;
            } else if (is(ds, "DataStorageCfg", "DOWNLOAD")) {
                code = 4;
            }
        }
        if (code < 0) {
            Ref name = Ref::from(call_method(self, "driverName"));
            // The `%U` format takes only str objects, so each value is converted first; the driver
            // name is asked for only on this error path.
            Ref texts[3] = {Ref::steal(PyObject_Str(ds.ptr())), Ref::steal(PyObject_Str(insp.ptr())),
                            Ref::steal(PyObject_Str(rev.ptr()))};
            Ref driver = Ref::steal(PyObject_Str(name.get()));
            Ref msg = Ref::steal(PyUnicode_FromFormat(
                "%U does not support the given combination of DS config, inspection level and IO-Link revision: "
                "%U, %U, %U",
                driver.get(), texts[0].get(), texts[1].get(), texts[2].get()));
            Ref cls = Ref::from(halvix_attr("NotSupportedError"));
            raise(call(cls, {msg}));
        }
        // The second item is True for codes 1 to 4, since those branches require COMPATIBLE.
        return py::make_tuple(code, py::bool_(compat));
    };
}

// The way back from a code to settings. The result is ordered inspection level, revision, data
// storage, which differs from the argument order of cfg_to_backup_mode, where data storage comes
// before revision.
Impl parse_ds_mode() {
    return [](Args& a) -> py::object {
        py::handle self = a[0], dsmode = a[1], port = a[2], status_ok = a[3], rev_in = a[4], no_lock = a[5];
        // Page 1 is read over the link, which may end the thread at interpreter exit: Refs across it.
        static PyObject* const read_page = interned("readPage1");
        static PyObject* const no_lock_name = family::kw_names({"noLock"});
        // These defaults are the settings of code 2, so that code needs no branch of its own, and
        // each branch below changes only what differs. A code that matches no branch also returns
        // them.
        Ref ds = Ref::from(member("DataStorageCfg", "DISABLED"));
        Ref rev = Ref::from(member("IolVersion", "IOL_11"));
        Ref insp = Ref::from(member("InspectionLevel", "COMPATIBLE"));
        auto is_code = [&](long code) {
            Ref c = Ref::steal(PyLong_FromLong(code));
            return compare(dsmode, c, Py_EQ);
        };
        if (is_code(0)) {
            insp = Ref::from(member("InspectionLevel", "NO_CHECK"));
            // Code 0 says nothing about the revision, so it is read from the device, but only when
            // the caller gave none and the port status is good.
            if (rev_in.is_none() && is_true(status_ok)) {
                // The last argument, `no_lock`, is passed by keyword as `noLock`.
                Ref page = Ref::from(call_method(self, read_page, {port, no_lock}, no_lock_name));
                Ref fields = Ref::steal(PySequence_Tuple(page.get()));
                if (PyTuple_GET_SIZE(fields.get()) == 0) throw Error("IndexError", "tuple index out of range");
                Ref record = Ref::borrow(PyTuple_GET_ITEM(fields.get(), 0));
                // Without a page the revision stays open: 1.1.
                if (!record.is_none()) {
                    Ref key = Ref::steal(PyUnicode_FromString("IO-Link Version ID"));
                    Ref version = Ref::steal(PyObject_GetItem(record.get(), key.get()));
                    Ref old = Ref::steal(PyUnicode_FromString("1.0"));
                    // Only the exact text "1.0" selects the older revision; any other version
                    // keeps 1.1.
                    if (compare(version, old, Py_EQ)) rev = Ref::from(member("IolVersion", "IOL_10"));
                }
            }
        } else if (is_code(1)) {
            rev = Ref::from(member("IolVersion", "IOL_10"));
        } else if (is_code(3)) {
            ds = Ref::from(member("DataStorageCfg", "UPLOAD_DOWNLOAD"));
        } else if (is_code(4)) {
            ds = Ref::from(member("DataStorageCfg", "DOWNLOAD"));
        }
        // A revision given by the caller wins over the one derived above, including the 1.0 of
        // code 1.
        if (!rev_in.is_none()) rev = Ref::borrow(rev_in);
        return Ref::steal(PyTuple_Pack(3, insp.get(), rev.get(), ds.get())).object();
    };
}

}  // namespace tv::framework
