#include "common/pyutil.hpp"
#include "framework/master/master_driver.hpp"

namespace tv::framework {

namespace {

// Namespace of the table's document header.
constexpr const char* kDocumentNs = "{http://www.io-link.com/Document}";

py::object os() { return fw().attr("os"); }
py::object path_mod() { return fw().attr("os").attr("path"); }

// The table's file name: the last path element of the download URL.
py::object file_name() {
    py::str url(master_class().attr("_vendorUrl"));
    return url.attr("rsplit")("/", 1)[py::int_(-1)];
}

// The package folder, which holds the packaged copy beside the framework module.
py::object package_dir() { return path_mod().attr("dirname")(path_mod().attr("abspath")(fw().attr("__file__"))); }

// A file or folder argument: none, or a path (text, bytes or a path-like object). Anything else is refused
// before it is opened, so a number is never taken for a descriptor that the call would then close.
void check_path_arg(py::handle v, const char* what) {
    if (v.is_none() || PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr())) return;
    if (PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(v.ptr())), "__fspath__")) return;
    throw Error("TypeError", std::string(what) + " must be a path (str, bytes or os.PathLike), not " +
                                 Py_TYPE(v.ptr())->tp_name);
}

py::object read_vendor_list_ex(Args& a) {
    check_path_arg(a[0], "file");
    check_path_arg(a[1], "path");
    py::object file = py::reinterpret_borrow<py::object>(a[0]);
    if (file.is_none() || !is_true(file)) {
        py::object path = py::reinterpret_borrow<py::object>(a[1]);
        if (path.is_none() || !is_true(path)) path = package_dir();
        file = path_mod().attr("join")(path, file_name());
        if (!is_true(path_mod().attr("exists")(file))) return py::make_tuple(0, py::none());
    }
    py::object root = fw().attr("ElementTree").attr("parse")(file).attr("getroot")();
    py::str ns(halvix_attr("getRootNamespace")(root));

    py::object info = root.attr("find")(py::str(kDocumentNs) + py::str("DocumentInfo"));
    if (info.is_none()) {
        py::list children(root);
        if (children.empty() || !is_true(py::str(children[0].attr("tag")).attr("endswith")("DocumentInfo")))
            fail("VarneloException", py::str("Could not find DocumentInfo in Vendor ID file"));
        info = children[0];
    }
    py::object version = py::int_(info.attr("get")("Version"));

    py::dict vendors;
    py::str name_path = ns + py::str("ManufacturerInfo/") + ns + py::str("ManufacturerName");
    for (py::handle maker : root.attr("findall")(ns + py::str("Manufacturer"))) {
        py::object vid = py::int_(maker.attr("get")("ID"));
        py::object name = maker.attr("find")(name_path);
        if (name.is_none()) continue;  // an entry without a name names nothing
        py::object text = name.attr("text");
        vendors[vid] = text.is_none() ? py::object(py::str("")) : text;
    }
    return py::make_tuple(version, vendors);
}

py::object read_vendor_list(Args&) {
    py::object cls = master_class();
    py::object loaded = cls.attr("_vendors");
    if (PyDict_Check(loaded.ptr()) && is_true(loaded)) return py::none();
    py::tuple packaged = cls.attr("_readVendorListEx")();
    py::tuple user = cls.attr("_readVendorListEx")(py::arg("path") = cls.attr("_userDir"));
    py::tuple chosen = packaged;
    int newer = PyObject_RichCompareBool(user[0].ptr(), packaged[0].ptr(), Py_GT);
    if (newer < 0) throw py::error_already_set();
    if (newer) chosen = user;
    cls.attr("_vendors") = chosen[1];
    cls.attr("_vendorsVersion") = chosen[0];
    return py::none();
}

py::object clear_vendor_list(Args&) {
    py::object cls = master_class();
    cls.attr("_vendors") = py::dict();
    cls.attr("_vendorsVersion") = 0;
    return py::none();
}

py::object user_copy() { return path_mod().attr("join")(master_class().attr("_userDir"), file_name()); }

py::object delete_user_vendor_list(Args&) {
    py::object target = user_copy();
    if (is_true(path_mod().attr("exists")(target))) os().attr("remove")(target);
    return py::none();
}

py::object download() {
    py::object response;
    try {
        response = halvix_attr("_http").attr("request")("GET", master_class().attr("_vendorUrl"));
    } catch (py::error_already_set& e) {
        if (!e.matches(fw().attr("urllib3").attr("exceptions").attr("MaxRetryError"))) throw;
        fail("VarneloException", text_of({py::str("Failed to download vendor ID table: "), error_text(e)}));
    }
    py::object status = response.attr("status");
    long code = status.cast<long>();
    if (code < 200 || code >= 300)
        fail("VarneloException", text_of({py::str("Failed to download vendor ID table: HTTP status "), status}));
    return response.attr("data");
}

// Writes the download into a new private file of `folder` and gives its path.
py::object write_private_file(py::handle folder, py::handle data) {
    py::tuple made = fw().attr("tempfile").attr("mkstemp")(py::arg("prefix") = "Vendor_ID_Table.",
                                                           py::arg("suffix") = ".part", py::arg("dir") = folder);
    py::object fd = made[0], path = made[1];
    try {
        py::object file;
        try {
            file = os().attr("fdopen")(fd, "wb");
        } catch (py::error_already_set&) {
            os().attr("close")(fd);
            throw;
        }
        try {
            file.attr("write")(data);
        } catch (py::error_already_set&) {
            file.attr("close")();
            throw;
        }
        file.attr("close")();
    } catch (py::error_already_set&) {
        os().attr("remove")(path);
        throw;
    }
    return path;
}

void remove_quietly(py::handle path) {
    try {
        os().attr("remove")(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
}

py::object update_vendor_list(Args& a) {
    const bool check_only = is_true(a[0]);
    py::object cls = master_class();
    py::object data = download();
    py::object user_dir = cls.attr("_userDir");
    py::object folder = is_true(user_dir) ? user_dir : fw().attr("tempfile").attr("gettempdir")();
    py::object tmp = write_private_file(folder, data);
    bool installed = false;
    bool newer = false;
    try {
        py::object version = cls.attr("_readVendorListEx")(tmp)[py::int_(0)];
        cls.attr("_readVendorList")();
        int cmp = PyObject_RichCompareBool(version.ptr(), cls.attr("_vendorsVersion").ptr(), Py_GT);
        if (cmp < 0) throw py::error_already_set();
        newer = cmp != 0;
        if (newer && !check_only) {
            py::object target = user_copy();
            // An atomic rename: the user copy is replaced whole or not at all.
            os().attr("replace")(tmp, target);
            installed = true;
            cls.attr("_vendors") = py::dict();
            cls.attr("_readVendorList")();
        }
    }
    TV_PASS_THREAD_EXIT
    catch (...) {
        if (!installed) remove_quietly(tmp);
        throw;
    }
    if (!installed) remove_quietly(tmp);
    return py::bool_(newer);
}

}  // namespace

void add_vendor_table_ops(OpBodies& b) {
    b["_readVendorListEx"] = {read_vendor_list_ex};
    b["_readVendorList"] = {read_vendor_list};
    b["clearVendorList"] = {clear_vendor_list};
    b["deleteUserVendorList"] = {delete_user_vendor_list};
    b["_updateVendorList"] = {update_vendor_list};
}

}  // namespace tv::framework
