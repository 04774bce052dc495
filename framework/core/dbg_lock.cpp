#include "framework/bind.hpp"
#include "framework/core/class_util.hpp"

#include <chrono>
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

py::object lock_cls() { return fw_class("DbgThreadingLock"); }

std::string time_of_day() {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t t = system_clock::to_time_t(now);
    long ms = static_cast<long>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03ld", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return buf;
}

void initialize_log() {
    py::object cls = lock_cls();
    if (!cls.attr("_logFile").is_none()) return;
    py::module_ os = py::module_::import("os");
    std::string name;
    for (long n = 1;; ++n) {
        name = "lock_dbg_" + std::to_string(n) + ".txt";
        if (!os.attr("path").attr("exists")(name).cast<bool>()) break;
    }
    cls.attr("_logFile") =
        py::module_::import("builtins").attr("open")(name, "w", py::arg("encoding") = "utf-8");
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
    std::string lock_text = str_of(py::str(self.attr("_lock")));
    const std::string drop = "_thread.lock object ";
    for (size_t pos; (pos = lock_text.find(drop)) != std::string::npos;) lock_text.erase(pos, drop.size());
    if (lock_text.size() < 28) lock_text.insert(0, 28 - lock_text.size(), ' ');
    std::string owner = str_of(py::str(self.attr("ownerThread").attr("name")));
    std::string when = time_of_day();

    LogGuard guard;
    py::object cls = lock_cls();
    py::object cnt = py::object(cls.attr("_cnt")) + py::int_(1);
    cls.attr("_cnt") = cnt;
    initialize_log();
    char num[32];
    std::snprintf(num, sizeof num, "%4lld", cnt.cast<long long>());
    std::string line = std::string(num) + " " + when + " <" + owner + "> " + lock_text + " " + text + "\n";
    py::object file = cls.attr("_logFile");
    file.attr("write")(line);
    file.attr("flush")();
}

// Logs after the inner lock was taken; a failed log gives the lock back before the error leaves.
void log_holding(py::handle self, const std::string& text) {
    try {
        write_log(self, text);
    } TV_PASS_THREAD_EXIT catch (...) {
        self.attr("_lock").attr("release")();
        throw;
    }
}

}  // namespace

void bind_dbg_lock(py::module_& m) {
    ClassBuilder c(m, "DbgThreadingLock", {}, "Debug threading lock");
    c.attr("_logFile", py::none());
    c.attr("_cnt", py::int_(0));
    c.def("__init__", {}, [](Args& a) -> py::object {
        a[0].attr("_lock") = py::module_::import("_thread").attr("allocate_lock")();
        a[0].attr("ownerThread") = py::module_::import("threading").attr("current_thread")();
        return py::none();
    });
    c.def("acquire", {arg("blocking") = true, arg("timeout") = -1}, [](Args& a) -> py::object {
        std::string chain = caller_chain();
        py::object got = a[0].attr("_lock").attr("acquire")(a[1], a[2]);
        if (got.cast<bool>()) log_holding(a[0], "acquired " + chain);
        return got;
    });
    c.def("release", {}, [](Args& a) -> py::object {
        std::string chain = caller_chain();
        py::object inner = a[0].attr("_lock");
        try {
            write_log(a[0], "  released " + chain);
        } TV_PASS_THREAD_EXIT catch (...) {
            // The caller meant to give the lock up: do so even when the log fails.
            try {
                inner.attr("release")();
            } catch (py::error_already_set&) {
            }
            throw;
        }
        return inner.attr("release")();
    });
    c.def("locked", {}, [](Args& a) -> py::object { return a[0].attr("_lock").attr("locked")(); });
    c.def("__enter__", {}, [](Args& a) -> py::object {
        std::string chain = caller_chain();
        write_log(a[0], "entering " + chain + " ...");
        py::object r = a[0].attr("_lock").attr("__enter__")();
        log_holding(a[0], "  entered " + chain);
        return r;
    });
    c.def("__exit__", {"type", "value", "traceback"}, [](Args& a) -> py::object {
        std::string chain = caller_chain();
        py::object inner = a[0].attr("_lock");
        try {
            write_log(a[0], "    exiting " + chain);
        } TV_PASS_THREAD_EXIT catch (...) {
            inner.attr("release")();
            throw;
        }
        return inner.attr("__exit__")(a[1], a[2], a[3]);
    });
    c.def("_writeLog", {"text"}, [](Args& a) -> py::object {
        write_log(a[0], str_of(py::str(a[1])));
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
        py::object cls = lock_cls();
        py::object file = cls.attr("_logFile");
        if (!file.is_none()) {
            file.attr("close")();
            cls.attr("_logFile") = py::none();
        }
        return py::none();
    });
    c.finish();
}

}  // namespace tv::framework
