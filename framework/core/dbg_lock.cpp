#include "framework/bind.hpp"
#include "common/pyutil.hpp"
#include "common/family/clock.hpp"
#include "common/family/names.hpp"
#include "framework/core/class_util.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace tv::framework {

namespace {

// One log file for all diagnostic locks: the counter, the opening and each line are serialised.
std::recursive_mutex& log_mutex() {
    static std::recursive_mutex mtx;
    return mtx;
}

struct LogGuard : GilFreeGuard {
    LogGuard() : GilFreeGuard(log_mutex()) {}
};

// The attribute names used on the paths that may give the GIL up: there every reference a frame holds
// is a `Ref` and every call goes through `call_method`.
struct LockNames {
    PyObject* lock = interned("_lock");
    PyObject* owner = interned("ownerThread");
    PyObject* name = interned("name");
    PyObject* log_file = interned("_logFile");
    PyObject* cnt = interned("_cnt");
    PyObject* acquire = interned("acquire");
    PyObject* release = interned("release");
    PyObject* enter = interned("__enter__");
    PyObject* exit = interned("__exit__");
    PyObject* write = interned("write");
    PyObject* flush = interned("flush");
    PyObject* close = interned("close");
    PyObject* exists = interned("exists");
    PyObject* path = interned("path");
    PyObject* current_thread = interned("current_thread");
    PyObject* allocate_lock = interned("allocate_lock");
    PyObject* open = interned("open");
};

const LockNames& lock_names() {
    static const LockNames* k = new LockNames();
    return *k;
}

Ref lock_cls() { return Ref::from(fw_class("DbgThreadingLock")); }


std::string text_of(py::handle obj) {
    PyObject* s = PyObject_Str(obj.ptr());
    if (!s) throw py::error_already_set();
    Ref text = Ref::steal(s);
    return str_of(text.get());
}

std::string time_of_day() {
    const double now = family::wall_seconds();
    const std::time_t t = static_cast<std::time_t>(now);
    const long ms = std::min(999L, static_cast<long>((now - static_cast<double>(t)) * 1000));
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03ld", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return buf;
}

void initialize_log() {
    const LockNames& k = lock_names();
    Ref cls = lock_cls();
    if (!get_attr(cls, k.log_file).is_none()) return;
    Ref os_path = get_attr(import_module("os"), k.path);
    std::string name;
    for (long n = 1;; ++n) {
        name = "lock_dbg_" + std::to_string(n) + ".txt";
        Ref text = Ref::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
        if (!is_true(call_method(os_path, k.exists, text))) break;
    }
    Ref open = get_attr(import_module("builtins"), k.open);
    PyObject* stack[] = {nullptr, nullptr, nullptr, nullptr};
    Ref path = Ref::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    Ref mode = Ref::steal(PyUnicode_FromString("w"));
    Ref encoding = Ref::steal(PyUnicode_FromString("utf-8"));
    PyObject* kwnames = family::kw_names({"encoding"});
    stack[1] = path.get();
    stack[2] = mode.get();
    stack[3] = encoding.get();
    Ref file = Ref::steal(PyObject_Vectorcall(open.get(), stack + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
    set_attr(cls, k.log_file, file);
}

// The names of the direct caller of a lock operation and the three frames outside it, outermost first.
py::object chain_from(py::handle frame) {
    std::vector<std::string> names;
    for (py::object f = or_none(frame); !f.is_none() && names.size() < 4; f = f.attr("f_back"))
        names.push_back(str_of(py::str(f.attr("f_code").attr("co_name"))));
    if (names.empty()) return py::none();
    std::string out;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!out.empty()) out += ".";
        out += *it;
    }
    return py::str(out);
}

// The lock operations are C++ and leave no frame: the innermost Python frame is their caller.
std::string caller_chain() {
    PyFrameObject* f = PyEval_GetFrame();
    return str_of(py::str(chain_from(f ? py::handle(reinterpret_cast<PyObject*>(f)) : py::handle())));
}

void write_log(py::handle self, const std::string& text) {
    const LockNames& k = lock_names();
    std::string lock_text = text_of(get_attr(self, k.lock));
    const std::string drop = "_thread.lock object ";
    for (size_t pos; (pos = lock_text.find(drop)) != std::string::npos;) lock_text.erase(pos, drop.size());
    if (lock_text.size() < 28) lock_text.insert(0, 28 - lock_text.size(), ' ');
    std::string owner = text_of(get_attr(get_attr(self, k.owner), k.name));
    std::string when = time_of_day();

    LogGuard guard;
    Ref cls = lock_cls();
    Ref one = Ref::steal(PyLong_FromLong(1));
    Ref cnt = Ref::steal(PyNumber_Add(get_attr(cls, k.cnt).get(), one.get()));
    set_attr(cls, k.cnt, cnt);
    initialize_log();
    char num[32];
    std::snprintf(num, sizeof num, "%4lld", py::handle(cnt).cast<long long>());
    std::string line = std::string(num) + " " + when + " <" + owner + "> " + lock_text + " " + text + "\n";
    Ref file = get_attr(cls, k.log_file);
    Ref line_obj = Ref::steal(PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), nullptr));
    call_method(file, k.write, line_obj);
    call_method(file, k.flush);
}

// Logs after the inner lock was taken; a failed log gives the lock back before the error leaves.
void log_holding(py::handle self, py::handle inner, const std::string& text) {
    try {
        write_log(self, text);
    } TV_PASS_THREAD_EXIT catch (...) {
        call_method(inner, lock_names().release);
        throw;
    }
}

}  // namespace

void bind_dbg_lock(py::module_& m) {
    ClassBuilder c(m, "DbgThreadingLock", {}, "Debug threading lock");
    c.attr("_logFile", py::none());
    c.attr("_cnt", py::int_(0));
    c.def("__init__", {}, [](Args& a) -> py::object {
        const LockNames& k = lock_names();
        set_attr(a[0], k.lock, call_method(import_module("_thread"), k.allocate_lock));
        set_attr(a[0], k.owner, call_method(import_module("threading"), k.current_thread));
        return py::none();
    });
    c.def("acquire", {arg("blocking") = true, arg("timeout") = -1}, [](Args& a) -> py::object {
        std::string chain = caller_chain();
        Ref inner = get_attr(a[0], lock_names().lock);
        Ref got = call_method(inner, lock_names().acquire, a[1], a[2]);
        if (is_true(got)) log_holding(a[0], inner, "acquired " + chain);
        return std::move(got).object();
    });
    c.def("release", {}, [](Args& a) -> py::object {
        std::string chain = caller_chain();
        Ref inner = get_attr(a[0], lock_names().lock);
        try {
            write_log(a[0], "  released " + chain);
        } TV_PASS_THREAD_EXIT catch (...) {
            // The caller meant to give the lock up: do so even when the log fails.
            try {
                call_method(inner, lock_names().release);
            } catch (py::error_already_set&) {
            }
            throw;
        }
        return call_method(inner, lock_names().release);
    });
    c.def("locked", {}, [](Args& a) -> py::object { return a[0].attr("_lock").attr("locked")(); });
    c.def("__enter__", {}, [](Args& a) -> py::object {
        std::string chain = caller_chain();
        write_log(a[0], "entering " + chain + " ...");
        Ref inner = get_attr(a[0], lock_names().lock);
        Ref r = Ref::from(call_method(inner, lock_names().enter));
        log_holding(a[0], inner, "  entered " + chain);
        return std::move(r).object();
    });
    c.def("__exit__", {"type", "value", "traceback"}, [](Args& a) -> py::object {
        std::string chain = caller_chain();
        Ref inner = get_attr(a[0], lock_names().lock);
        try {
            write_log(a[0], "    exiting " + chain);
        } TV_PASS_THREAD_EXIT catch (...) {
            call_method(inner, lock_names().release);
            throw;
        }
        return call_method(inner, lock_names().exit, a[1], a[2], a[3]).object();
    });
    c.def("_writeLog", {"text"}, [](Args& a) -> py::object {
        const std::string text = text_of(a[1]);
        write_log(a[0], text);
        return py::none();
    });
    c.def_static("_initialize", {}, [](Args&) -> py::object {
        LogGuard guard;
        initialize_log();
        return py::none();
    });
    c.def_static("_getName", {"name"}, [](Args& a) -> py::object {
        PyFrameObject* f = PyEval_GetFrame();
        for (py::object fr = or_none(reinterpret_cast<PyObject*>(f)); !fr.is_none(); fr = fr.attr("f_back")) {
            if (py::object(fr.attr("f_code").attr("co_name")).equal(a[0])) return chain_from(fr.attr("f_back"));
        }
        return py::none();
    });
    c.def_static("close", {}, [](Args&) -> py::object {
        LogGuard guard;
        Ref cls = lock_cls();
        Ref file = get_attr(cls, lock_names().log_file);
        if (!file.is_none()) {
            call_method(file, lock_names().close);
            set_attr(cls, lock_names().log_file, py::none());
        }
        return py::none();
    });
    c.finish();
}

}  // namespace tv::framework
