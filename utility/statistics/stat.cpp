#include <pybind11/pybind11.h>

#include "common/class_builder.hpp"
#include "common/core_ref.hpp"
#include "common/errors.hpp"
#include "common/family/state.hpp"
#include "common/py_versions.hpp"
#include "common/stat_hook.hpp"
#include "utility/bind.hpp"
#include "utility/statistics/helpers.hpp"
#include "utility/statistics/stat_core.hpp"

#include <climits>
#include <cstdint>
#include <vector>
#include <memory>

namespace tv::utility {

namespace {

py::object core_type() {
    static PyObject* type = nullptr;
    if (type) return py::reinterpret_borrow<py::object>(type);
    // A private scope: the holder is no name of the module's contract.
    py::module_ scope = py::reinterpret_steal<py::module_>(PyModule_New("tarnvik.base.Halvix"));
    py::class_<MovingStat> cls(scope, "_StatCore", py::module_local());
    type = cls.release().ptr();
    // Made only around a statistic of the package's own.
    refuse_bare_new(type);
    return py::reinterpret_borrow<py::object>(type);
}

PyObject* core_name() {
    static PyObject* name = interned("_core");
    return name;
}

using Core = CoreRef<MovingStat>;

// The statistic's own member `_core`, the holder of its C++ statistic, kept in C++ beside the instance's dictionary.
family::HeldState& stat_state() {
    static auto* s = [] {
        auto* st = new family::HeldState("_tvState", {"_core"});
        st->keep_dict();
        return st;
    }();
    return *s;
}

// The C++ statistic behind a Stat, or an empty reference when `obj` has none.
Core find_core(py::handle obj) {
    py::object holder = getattr_or_null(obj, core_name());
    if (!holder || !py::isinstance(holder, core_type())) return {};
    return Core(std::move(holder));
}

Core core_of(py::handle self) {
    Core core = find_core(self);
    if (!core) throw Error("AttributeError", "'" + std::string(Py_TYPE(self.ptr())->tp_name) +
                                                 "' object has no attribute '_core'");
    return core;
}

void set_core(py::handle self, std::unique_ptr<MovingStat> core) {
    core_type();
    py::object holder = py::cast(core.release(), py::return_value_policy::take_ownership);
    if (PyObject_SetAttr(self.ptr(), core_name(), holder.ptr()) < 0) throw py::error_already_set();
}

std::string type_name(py::handle h) { return Py_TYPE(h.ptr())->tp_name; }

// A number as Python gives it; null when `h` is no number.
std::optional<Number> as_number(py::handle h) {
    PyObject* o = h.ptr();
    py::object idx;
    if (!PyLong_Check(o) && !PyFloat_Check(o) && PyIndex_Check(o)) {
        idx = py::reinterpret_steal<py::object>(PyNumber_Index(o));
        if (!idx) throw py::error_already_set();
        o = idx.ptr();
    }
    if (PyLong_Check(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        // Beyond 64 bits the interpreter's int keeps the value exact (a subclass as a plain int).
        if (overflow) return Number::from_int(steal_or_throw(PyNumber_Index(o)).release().ptr());
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        return Number::integer(v);
    }
    if (PyFloat_Check(o)) return Number::real(PyFloat_AS_DOUBLE(o));
    if (Py_TYPE(o)->tp_as_number && Py_TYPE(o)->tp_as_number->nb_float) {
        double d = PyFloat_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return Number::real(d);
    }
    return std::nullopt;
}

long long count_arg(py::handle h) {
    py::object idx = steal_or_throw(PyNumber_Index(h.ptr()));
    long long v = PyLong_AsLongLong(idx.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

Number number_arg(py::handle h, const char* what) {
    auto n = as_number(h);
    if (!n) throw Error("TypeError", std::string(what) + " must be a number, not " + type_name(h));
    return *n;
}

py::object to_py(const Number& n) {
    if (n.big) return py::reinterpret_borrow<py::object>(n.big.get());
    if (n.is_int) return py::reinterpret_steal<py::object>(PyLong_FromLongLong(n.i));
    return py::float_(n.d);
}

// sum / count as the interpreter divides: exactly rounded also where a double cannot hold the sum.
double mean_of(const Snapshot& s) {
    constexpr int64_t exact = int64_t{1} << 53;
    if (s.sum.big || (s.sum.is_int && (s.sum.i > exact || s.sum.i < -exact))) {
        py::object count = steal_or_throw(PyLong_FromLongLong(s.count));
        py::object q = steal_or_throw(PyNumber_TrueDivide(to_py(s.sum).ptr(), count.ptr()));
        return PyFloat_AsDouble(q.ptr());
    }
    return s.sum.as_double() / static_cast<double>(s.count);
}

py::object formatted(const std::string& templ, const Number& value) {
    if (auto text = format_number(templ, value)) return py::str(*text);
    // Templates outside the common forms keep the interpreter's own rules and errors.
    PyObject* r = PyUnicode_Format(py::str(templ).ptr(), to_py(value).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object report(const MovingStat& core) {
    Snapshot s = core.snapshot();
    if (s.count == 0) return py::none();
    py::dict r;
    r["count"] = py::int_(s.count);
    r["min"] = formatted(s.format, multiply(s.min, s.scale));
    r["max"] = formatted(s.format, multiply(s.max, s.scale));
    if (less(s.min, s.max) || less(s.max, s.min)) {
        r["mean"] = formatted(s.format, multiply(Number::real(mean_of(s)), s.scale));
    }
    if (!s.hist.empty()) {
        py::list h;
        for (const Number& v : s.hist) h.append(formatted(s.format, multiply(v, s.scale)));
        r["hist"] = h;
    }
    return r;
}

void init_stat(py::handle self, py::handle scale, py::handle strformat, py::handle hist_size) {
    long long size = 0;
    if (!hist_size.is_none()) {
        py::object idx = py::reinterpret_steal<py::object>(PyNumber_Index(hist_size.ptr()));
        if (!idx) throw py::error_already_set();
        int overflow = 0;
        size = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
        if (overflow > 0) size = LLONG_MAX;
        if (overflow < 0 || size < 0) throw Error("ValueError", "maxlen must be non-negative");
    }
    if (!PyUnicode_Check(strformat.ptr()))
        throw Error("TypeError", "strformat must be str, not " + type_name(strformat));
    set_core(self, std::make_unique<MovingStat>(number_arg(scale, "scale"), str_of(strformat),
                                                static_cast<size_t>(size)));
}

// A history written by a caller: none drops it; otherwise the values given, with
// the room of a bounded deque or without bound.
void set_history(MovingStat& c, py::handle value) {
    if (value.is_none()) {
        c.set_history(false, 0, {});
        return;
    }
    size_t room = SIZE_MAX;
    if (py::hasattr(value, "maxlen")) {
        py::object maxlen = value.attr("maxlen");
        if (!maxlen.is_none()) {
            long long n = count_arg(maxlen);
            if (n < 0) throw Error("ValueError", "maxlen must be non-negative");
            room = static_cast<size_t>(n);
        }
    }
    std::vector<Number> values;
    for (py::handle v : snapshot(value)) values.push_back(number_arg(v, "a history value"));
    c.set_history(true, room, values);
}

// Fields of a Stat, exposed the way an extension type exposes its members.
enum Field { Count, Min, Max, Sum, Scale, Format, Hist };

PyObject* get_field(PyObject* self, void* closure) {
    return call_guarded([&]() -> py::object {
        Core core = core_of(self);
        const MovingStat& c = *core;
        switch (static_cast<Field>(reinterpret_cast<intptr_t>(closure))) {
            case Count: return py::int_(c.count());
            case Min: return to_py(c.min());
            case Max: return to_py(c.max());
            case Sum: return to_py(c.sum());
            case Scale: return to_py(c.scale());
            case Format: return py::str(c.format());
            case Hist: {
                if (!c.has_history()) return py::none();
                py::list values;
                for (const Number& v : c.history()) values.append(to_py(v));
                py::object maxlen = c.hist_size() > static_cast<size_t>(PY_SSIZE_T_MAX)
                                        ? py::object(py::none())
                                        : py::object(py::int_(c.hist_size()));
                return halvix_attr("deque")(values, maxlen);
            }
        }
        return py::none();
    });
}

int set_field(PyObject* self, PyObject* value, void* closure) {
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "cannot delete a field of a statistic");
        return -1;
    }
    PyObject* r = call_guarded([&]() -> py::object {
        Core core = core_of(self);
        MovingStat& c = *core;
        py::handle v(value);
        switch (static_cast<Field>(reinterpret_cast<intptr_t>(closure))) {
            case Count: c.set_count(count_arg(v)); break;
            case Min: c.set_min(number_arg(v, "min")); break;
            case Max: c.set_max(number_arg(v, "max")); break;
            case Sum: c.set_sum(number_arg(v, "_sum")); break;
            case Scale: c.set_scale(number_arg(v, "scale")); break;
            case Format:
                if (!PyUnicode_Check(value)) throw Error("TypeError", "format must be str, not " + type_name(v));
                c.set_format(str_of(v));
                break;
            case Hist: set_history(c, v); break;
        }
        return py::none();
    });
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

void add_fields(ClassBuilder& c) {
    static PyGetSetDef defs[] = {
        {"count", get_field, set_field, "number of values added", reinterpret_cast<void*>(Count)},
        {"min", get_field, set_field, "smallest value added", reinterpret_cast<void*>(Min)},
        {"max", get_field, set_field, "largest value added", reinterpret_cast<void*>(Max)},
        {"_sum", get_field, set_field, "sum of the values added", reinterpret_cast<void*>(Sum)},
        {"scale", get_field, set_field, "factor applied to the values of the report", reinterpret_cast<void*>(Scale)},
        {"format", get_field, set_field, "printf-style template of the report texts", reinterpret_cast<void*>(Format)},
        {"hist", get_field, set_field, "the most recent values, oldest first", reinterpret_cast<void*>(Hist)},
    };
    for (PyGetSetDef& d : defs) {
        PyObject* descr = PyDescr_NewGetSet(&PyBaseObject_Type, &d);
        if (!descr) throw py::error_already_set();
        c.attr(d.name, py::reinterpret_steal<py::object>(descr));
    }
}

constexpr const char* kFieldNames[] = {"count", "min", "max", "_sum", "scale", "format", "hist"};

// The fields live in the C++ statistic, not in the instance dictionary; copying
// and pickling carry them explicitly so a copy holds values of its own.
py::object get_state(py::handle self) {
    core_of(self);
    py::dict state;
    py::dict own = py::reinterpret_borrow<py::dict>(steal_or_throw(PyObject_GenericGetDict(self.ptr(), nullptr)));
    for (py::handle item : dict_items(own)) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        if (!py::str(core_name()).equal(kv[0])) state[kv[0]] = kv[1];
    }
    for (const char* name : kFieldNames) state[name] = self.attr(name);
    return state;
}

void set_state(py::handle self, py::handle state) {
    py::list items = dict_items(as_dict(state, "state"));
    set_core(self, std::make_unique<MovingStat>(Number::integer(1), std::string("%s"), 0));
    for (py::handle item : items) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        self.attr(kv[0]) = kv[1];
    }
}

void add_stat(py::handle self, py::handle stat) {
    Core merged = core_of(self);
    py::object inited = self.attr("_inited");
    const bool presentation = !inited.cast<bool>();
    if (Core other = find_core(stat)) {
        merged->merge(*other, presentation);
    } else {
        // Any object with the fields of a statistic merges alike.
        py::object scale = stat.attr("scale"), format = stat.attr("format");
        long long count = count_arg(stat.attr("count"));
        Number sum = number_arg(stat.attr("_sum"), "_sum");
        Number lo = number_arg(stat.attr("min"), "min"), hi = number_arg(stat.attr("max"), "max");
        if (presentation) {
            merged->set_scale(number_arg(scale, "scale"));
            merged->set_format(str_of(format));
        }
        merged->merge_fields(count, sum, lo, hi);
    }
    if (presentation) self.attr("_inited") = py::bool_(true);
}

}  // namespace

namespace stat_direct {

PyTypeObject* g_stat_type = nullptr;
PyObject* g_core_member = nullptr;
PyObject* g_add_fn = nullptr;
PyObject* g_add_name = nullptr;

// The moving statistic behind a Stat (or a subclass) whose `add` is the class's own, else null. What the class
// decides is kept per class version; the instance's entries are read every time.
MovingStat* own_core(PyObject* stat, bool dict_only = false) {
    // What a class decides: whether its `add` is the class's own, and how it gives `_core`. Statistics of several
    // classes (counts, milliseconds, seconds) are added to in turn.
    struct Decided {
        bool own_add = false;
        bool direct_core = false;
        bool held_core = false;
    };
    static ClassTable<Decided, 4> decided;
    // Both made before any statistic has a core; read without a static guard, as every look-up under the GIL.
    static PyObject* core = nullptr;
    static PyTypeObject* core_cls = nullptr;
    if (!core_cls) {
        core = core_name();
        core_cls = reinterpret_cast<PyTypeObject*>(core_type().ptr());
    }
    PyTypeObject* type = Py_TYPE(stat);
    // A copy: a dictionary's look-up below may run code that adds to statistics of other classes.
    Decided d;
    if (const Decided* kept = decided.find(type)) {
        d = *kept;
    } else {
        ClassRead add, core_read;
        add.learn(type, g_add_name);
        core_read.learn(type, core);
        d.own_add = g_add_fn && add.found == g_add_fn;
        d.direct_core = core_read.direct;
        d.held_core = core_read.found && core_read.found == g_core_member;
        // Nothing is kept for a class without a version.
        decided.keep(type, d);
    }
    if (!d.own_add) return nullptr;
    PyObject* dict = instance_dict(stat);
    PyObject* holder = nullptr;
    if (dict && PyDict_GET_SIZE(dict) > 0) {
        const int r = dict_entry(dict, g_add_name, &holder);
        if (r < 0) throw py::error_already_set();
        if (r > 0) return nullptr;
        holder = nullptr;
        if (d.direct_core && dict_entry(dict, core, &holder) < 0) holder = nullptr;
    }
    // The class's own member: what its holder keeps.
    if (d.held_core) holder = stat_state().get(stat, 0);
    // The instance keeps the holder, and the caller runs no Python code before using it.
    if (!holder && dict_only) {
        PyErr_Clear();
        return nullptr;
    }
    if (!holder) {
        PyErr_Clear();
        holder = PyObject_GetAttr(stat, core);
        if (!holder) {
            PyErr_Clear();
            return nullptr;
        }
        Py_DECREF(holder);
    }
    if (Py_TYPE(holder) != core_cls) return nullptr;
    auto* inst = reinterpret_cast<py::detail::instance*>(holder);
    return static_cast<MovingStat*>(inst->get_value_and_holder().value_ptr());
}

bool add(PyObject* stat, double value) {
    MovingStat* core = own_core(stat);
    if (!core) return false;
    core->add(Number::real(value));
    return true;
}

bool add_int(PyObject* stat, long long value) {
    MovingStat* core = own_core(stat);
    if (!core) return false;
    core->add(Number::integer(value));
    return true;
}

}  // namespace stat_direct

void bind_stat(py::module_& m) {
    {
        ClassBuilder c(m, "Stat", {}, "Moving statistics of one measured quantity.");
        c.def("__init__", {arg("scale") = 1, arg("strformat") = "%s", arg("histSize") = 10}, [](Args& a) {
            init_stat(a[0], a[1], a[2], a[3]);
            return py::none();
        });
        c.def("add", {"value"}, [](Args& a) {
            // Added once per simulated access: the holder of the exact private type is read without
            // the general cast.
            py::object holder = getattr_or_null(a[0], core_name());
            MovingStat* core = nullptr;
            if (holder && Py_TYPE(holder.ptr()) == reinterpret_cast<PyTypeObject*>(core_type().ptr())) {
                auto* inst = reinterpret_cast<py::detail::instance*>(holder.ptr());
                core = static_cast<MovingStat*>(inst->get_value_and_holder().value_ptr());
            }
            Core general;
            if (!core) {
                general = core_of(a[0]);
                core = general.get();
            }
            auto v = as_number(a[1]);
            if (!v)
                throw Error("TypeError", "unsupported operand type(s) for +=: '" +
                                             std::string(core->sum().integral() ? "int" : "float") + "' and '" +
                                             type_name(a[1]) + "'");
            core->add(*v);
            return py::none();
        });
        c.def("getStat", {}, [](Args& a) { return report(*core_of(a[0])); });
        c.def("clear", {}, [](Args& a) {
            core_of(a[0])->clear();
            return py::none();
        });
        c.property("mean", [](Args& a) -> py::object {
            Snapshot s = core_of(a[0])->snapshot();
            if (s.count == 0)
                throw Error("ZeroDivisionError", s.sum.integral() ? "division by zero" : "float division by zero");
            return py::float_(mean_of(s));
        });
        c.def("__repr__", {}, [](Args& a) { return json_text(a[0].attr("getStat")()); });
        c.def("__getstate__", {}, [](Args& a) { return get_state(a[0]); });
        c.def("__setstate__", {"state"}, [](Args& a) {
            set_state(a[0], a[1]);
            return py::none();
        });
        add_fields(c);
        stat_state().declare(c);
        py::object cls = c.finish();
        stat_state().attach(cls);
        stat_direct::g_stat_type = reinterpret_cast<PyTypeObject*>(cls.release().ptr());
        stat_direct::g_core_member = PyDict_GetItemWithError(type_dict(stat_direct::g_stat_type), core_name());
        if (!stat_direct::g_core_member) throw py::error_already_set();
        Py_INCREF(stat_direct::g_core_member);
        stat_direct::g_add_name = interned("add");
        stat_direct::g_add_fn = PyDict_GetItemWithError(type_dict(stat_direct::g_stat_type), stat_direct::g_add_name);
        if (!stat_direct::g_add_fn) throw py::error_already_set();
        Py_INCREF(stat_direct::g_add_fn);
        set_stat_add(stat_direct::add, stat_direct::add_int);
    }
    py::object stat_cls = m.attr("Stat");
    {
        ClassBuilder c(m, "StatMs", {stat_cls}, "Moving statistics shown in milliseconds.");
        c.def("__init__", {arg("histSize") = 10}, [](Args& a) {
            init_stat(a[0], py::int_(1000), py::str("%.3f ms"), a[1]);
            return py::none();
        });
        c.finish();
    }
    {
        ClassBuilder c(m, "StatSec", {stat_cls}, "Moving statistics shown in seconds.");
        c.def("__init__", {arg("histSize") = 10}, [](Args& a) {
            init_stat(a[0], py::int_(1), py::str("%.3f s"), a[1]);
            return py::none();
        });
        c.finish();
    }
    {
        ClassBuilder c(m, "StatMerge", {stat_cls}, "Statistics merged from several moving statistics.");
        c.def("__init__", {"stats"}, [](Args& a) {
            py::handle self = a[0];
            set_core(self, std::make_unique<MovingStat>(Number::integer(1), std::string(), 0));
            self.attr("_inited") = py::bool_(false);
            py::object add = self.attr("_addStat");
            for (py::handle element : a[1]) {
                if (PyDict_Check(element.ptr())) {
                    for (py::handle v : py::reinterpret_borrow<py::dict>(element).attr("values")()) add(v);
                } else {
                    add(element);
                }
            }
            return py::none();
        });
        c.def("_addStat", {"stat"}, [](Args& a) {
            add_stat(a[0], a[1]);
            return py::none();
        });
        c.finish();
    }
}

}  // namespace tv::utility
