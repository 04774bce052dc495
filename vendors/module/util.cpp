/*
 * Holds the tools with which the vendor class statements are written: the recorded module, tables
 * of operation rows, shared parameter lists and small fixed bodies. A row may carry a marker
 * instead of parameters; add_vops and add_hybrid replace it with the signature found on a base
 * class before the operation is declared. Bodies that need a class look it up through the recorded
 * module when called, so they can name classes that are bound later. set_vendor_module therefore
 * has to run before the rest.
 */
#include "vendors/module/util.hpp"

namespace tv::vendors {

namespace util_state {
// Null until set_vendor_module runs. It holds a counted reference that is not given back, so the
// module stays alive for the bodies that use it.
PyObject* vendor_module = nullptr;
}

// The parameter drops its own reference on return; inc_ref adds the one that the stored pointer
// keeps.
void set_vendor_module(py::module_ m) { util_state::vendor_module = m.inc_ref().ptr(); }

// Borrowing adds a reference for the returned handle, so its destruction leaves the stored one
// untouched.
py::module_ vm() { return py::reinterpret_borrow<py::module_>(util_state::vendor_module); }

std::vector<py::object> bases(py::module_& m, std::initializer_list<const char*> names) {
    std::vector<py::object> out;
    for (const char* n : names) out.push_back(m.attr(n));
    return out;
}

std::vector<Param> any() { return {varargs("args"), varkw("kwargs")}; }

std::vector<Param> inh() { return {Param("*inherited*")}; }

namespace util_params {

// The marker text contains asterisks, so it cannot equal the name of a real Python parameter.
bool is_inherited(const std::vector<Param>& p) { return p.size() == 1 && p[0].name == "*inherited*"; }

// The parameters of `name` in the first of `bases` that has it, without the instance or class.
std::vector<Param> inherited_params(const std::vector<py::object>& bases, const char* name, OpKind kind) {
    // Bases are tried in the given order and the first one that has the name decides, even if a
    // later one has a fuller signature.
    for (const py::object& base : bases) {
        py::object func = getattr_or_null(base, name);
        if (!func) continue;
        py::object sig;
        try {
            sig = py::module_::import("inspect").attr("signature")(func);
        } catch (py::error_already_set&) {
            // inspect.signature raises for some callables written in C. The search stops here
            // without trying the next base, and the row accepts any call.
            break;
        }
        py::object inspect_param = py::module_::import("inspect").attr("Parameter");
        std::vector<Param> out;
        // For a method read(self, index, *, noLock=False) the loop drops self, then yields index,
        // the keyword-only marker, and noLock with its default. kw_marked keeps the marker to one,
        // and *args sets it as well, because parameters after *args are keyword-only already.
        bool first = true, kw_marked = false;
        for (py::handle p : sig.attr("parameters").attr("values")()) {
            std::string pname = str_of(p.attr("name"));
            // Only the first parameter can be the receiver. Static kinds keep it whatever its
            // name, and a bound class method has already lost its cls, so its first real parameter
            // stays.
            if (first && kind != OpKind::Static && kind != OpKind::StaticAsync && (pname == "self" || pname == "cls")) {
                first = false;
                continue;
            }
            first = false;
            py::object pkind = p.attr("kind");
            if (pkind.is(inspect_param.attr("VAR_POSITIONAL"))) {
                out.push_back(Param(pname, Param::VarArgs));
                kw_marked = true;
            } else if (pkind.is(inspect_param.attr("VAR_KEYWORD"))) {
                out.push_back(Param(pname, Param::VarKw));
            } else {
                if (pkind.is(inspect_param.attr("KEYWORD_ONLY")) && !kw_marked) {
                    out.push_back(kwonly());
                    kw_marked = true;
                }
                Param q(pname);
                py::object d = p.attr("default");
                // A parameter without a default carries the sentinel Parameter.empty; storing that
                // would turn a required parameter into an optional one. A default of None is kept,
                // as the test is by identity.
                if (!d.is(inspect_param.attr("empty"))) q.def = d;
                out.push_back(q);
            }
        }
        return out;
    }
    return any();
}

}  // namespace util_params

using util_params::inherited_params;
using util_params::is_inherited;

void add_vops(ClassBuilder& c, const std::vector<py::object>& bases, std::vector<Op> ops) {
    // ops is taken by value, so the markers are replaced in a copy. This must happen before
    // add_ops, which would otherwise receive the marker as a parameter.
    for (Op& op : ops)
        if (is_inherited(op.params)) op.params = inherited_params(bases, op.name, op.kind);
    add_ops(c, ops, not_yet());
}

std::vector<Op> ip_device_rows(const char* base_driver, const char* master_driver,
                               std::initializer_list<const char*> extra) {
    // Rows made with inh() are placeholders, so the result has to pass through add_vops with the
    // class's bases.
    std::vector<Op> rows{{"__init__", {"master", "port", "iodd"}}};
    for (const char* name : {"connected", "disconnect", "connect", "read", "write", "setWriteProcessDataValid"})
        rows.push_back({name, inh()});
    for (const char* name : extra) rows.push_back({name, inh()});
    rows.push_back({"_updateTimeout", inh()});
    rows.push_back({"__repr__", {}});
    rows.push_back({"getBaseDriverType", {}, OpKind::Static, class_named(base_driver)});
    rows.push_back({"getMasterDriverType", {}, OpKind::Static, class_named(master_driver)});
    return rows;
}

Impl class_named(const char* name) {
    // The lambda keeps the pointer, not the text, so name must outlive the body, as a string
    // literal does.
    return [name](Args&) -> py::object { return vm().attr(name); };
}

Impl driver_name_of(const char* base) {
    // Takes the module pointer at this moment, unlike class_named, which asks vm() on each call.
    // The module must therefore be recorded before the row is built.
    return DelegateBody{util_state::vendor_module, interned(base), interned("driverName")};
}

// Callers share one object, so a change made to a mutable value by one of them shows up for the
// others.
Impl returns(py::object value) { return ConstantBody{leak(std::move(value))}; }

Impl returns_text(const char* text) { return returns(py::str(text)); }

MasterDefaults master_defaults(py::module_& m) {
    py::object master = m.attr("IoddMasterDriver");
    return {master.attr("DataStorageCfg").attr("DISABLED"), master.attr("IolVersion").attr("IOL_11"),
            master.attr("InspectionLevel").attr("NO_CHECK"),
            py::module_::import("builtins").attr("range")(16, 25)};
}

std::vector<Param> set_port_config_params(const MasterDefaults& d, bool with_check) {
    using namespace params;
    std::vector<Param> p = {"port", n("pinCQ"), n("pinDIO"), arg("inBytes") = 32, arg("outBytes") = 32,
                            arg("dsCfg") = d.ds_disabled, arg("iolVer") = d.iol_11, arg("inspLevel") = d.no_check,
                            zero("vid"), zero("did"), t("lastPort"), f("noLock")};
    // check goes last, so leaving it out shifts no other position.
    if (with_check) p.push_back(t("check"));
    return p;
}

std::vector<Param> device_info_params(const MasterDefaults& d) {
    return {params::n("ports"), arg("identIndexes") = d.ident_indexes, params::n("logger")};
}

std::vector<Param> reactivate_params(const MasterDefaults& d) {
    return {"port", "portMode", arg("dsCfg") = d.ds_disabled, arg("outBytes") = 32, params::f("checkConn"),
            params::f("noLock")};
}

// The builder works on m, but the finished class is stored on outer, so outer must still be open
// for new attributes.
py::object nested(ClassBuilder& outer, py::module_& m, const char* name, std::vector<py::object> bases,
                  const char* doc, const std::vector<Op>& ops,
                  const std::vector<std::pair<const char*, py::object>>& attrs) {
    ClassBuilder c(m, name, std::move(bases), doc);
    for (const auto& [k, v] : attrs) c.attr(k, v);
    add_ops(c, ops, not_yet());
    py::object cls = c.finish_nested(outer.name());
    outer.attr(name, cls);
    return cls;
}

void add_port_status(ClassBuilder& outer, py::module_& m) {
    // Compared as Python compares: a value of another type is simply not active.
    std::vector<Op> ops = {{"active", {}, M, [](Args& a) -> py::object {
                                // 1 and 2 are the numbers given below to PREOPERATE and OPERATE;
                                // NOT_CONNECTED (0) and COMM_ERROR (3) are not active.
                                Ref one = family::int_ref(1), two = family::int_ref(2);
                                return py::bool_(compare(a[0], one, Py_EQ) || compare(a[0], two, Py_EQ));
                            }}};
    nested(outer, m, "PortStatus", {m.attr("DrvEnum")}, "Port status", ops,
           {{"NOT_CONNECTED", py::int_(0)}, {"PREOPERATE", py::int_(1)}, {"OPERATE", py::int_(2)},
            {"COMM_ERROR", py::int_(3)}});
}

void add_hybrid(ClassBuilder& c, py::module_& m, const std::vector<py::object>& bases, std::vector<Op> ops) {
    py::object hybrid = m.attr("hybrid_method");
    for (Op& op : ops) {
        // The kind is fixed to Method, so a leading self is dropped from the inherited list. The
        // next line puts one back, which gives inherited and written-out rows the same shape.
        if (is_inherited(op.params)) op.params = inherited_params(bases, op.name, OpKind::Method);
        std::vector<Param> p = {Param("self")};
        p.insert(p.end(), op.params.begin(), op.params.end());
        // A body returns its awaitable (a native coroutine); a row without one is not built yet.
        py::object coro = make_function(c.spec(op.name, p, FuncKind::Method, op.doc),
                                        op.impl ? op.impl : async_op(not_yet()));
        c.attr(op.name, hybrid(coro));
    }
}

}  // namespace tv::vendors
