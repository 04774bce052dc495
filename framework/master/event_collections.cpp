/*
 * Stores recent events per port in attributes of the Python master: one entry list per port, a
 * queue holding one port for each stored entry in order of arrival, and one read position per
 * port. Collecting appends to list and queue and drops the oldest entry past the size limit, while
 * popping only moves the read position. Whoever removes an entry must also remove its place in the
 * queue and lower the read position, or merged reads go out of step. Some operations take the
 * master lock; collect_event, set_event_collection_size and get_event_collection_size_locked do
 * not take it themselves.
 */
#include "framework/master/master_events.hpp"

#include "common/family/convert.hpp"
#include "common/pyutil.hpp"

#include <algorithm>
#include <climits>

namespace tv::framework {

namespace {

// Covers both forms of "nothing there yet": None and an empty container.
bool none_or_empty(py::handle o) { return o.is_none() || !is_true(o); }

Py_ssize_t length(py::handle o) {
    Py_ssize_t n = PyObject_Size(o.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

py::object item(py::handle container, py::handle key) {
    return steal_or_throw(PyObject_GetItem(container.ptr(), key.ptr()));
}

void set_item(py::handle container, py::handle key, py::handle value) {
    if (PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

bool greater(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// The index of a port in a per-port list of `n` slots; ports are 0 to n - 1.
Py_ssize_t slot_index(py::handle port, Py_ssize_t n) {
    // With IndexError passed in, an integer too large for Py_ssize_t raises that error instead of
    // being clipped.
    Py_ssize_t p = PyNumber_AsSsize_t(port.ptr(), PyExc_IndexError);
    if (p == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Negative ports are refused and do not count from the end as Python list indexes would.
    if (p < 0 || p >= n) throw Error("IndexError", "list index out of range");
    return p;
}

// Removes the oldest occurrence of the port from a double-ended queue, `times` times.
void remove_oldest(py::handle order, py::handle port, Py_ssize_t times) {
    for (Py_ssize_t i = 0; i < times; ++i) call_method(order, "remove", {port});
}

// The stored size is either one number for all ports or a list with one number per port. A single
// number is returned whatever the port, and without a port the stored value is returned whole.
py::object get_size(py::handle self, py::handle port) {
    py::object sizes = self.attr("_eventCollectionSizes");
    if (port.is_none() || !PyList_Check(sizes.ptr())) return sizes;
    return item(sizes, port);
}

// A size as a bound on a list length: negative counts as 0, beyond the range as no bound.
Py_ssize_t as_bound(py::handle size) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(size.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    // On overflow the conversion returns -1 with no error set, so the overflow sign is tested
    // before the sign of `v`. A size of 2**70 thus means no bound and not 0.
    if (overflow > 0 || v > PY_SSIZE_T_MAX) return PY_SSIZE_T_MAX;
    if (overflow < 0 || v < 0) return 0;
    return static_cast<Py_ssize_t>(v);
}

// Keeps the newest `keep` entries of one port's list, with its order entries and read position.
void trim_port(py::handle self, py::handle colls, Py_ssize_t p, Py_ssize_t keep) {
    py::int_ port(p);
    py::object coll = item(colls, port);
    // A port that has had no event yet holds None here and has nothing to trim.
    if (!PyList_Check(coll.ptr())) return;
    Py_ssize_t n = PyList_GET_SIZE(coll.ptr());
    if (n <= keep) return;
    // With 5 entries and `keep` 3, two are removed: the slice keeps entries 2 to 4, two queue
    // places go, and a read position of 4 becomes 2.
    Py_ssize_t removed = n - keep;
    set_item(colls, port, steal_or_throw(PyList_GetSlice(coll.ptr(), removed, n)));
    remove_oldest(self.attr("eventCollectionOrder"), port, removed);
    py::object fifo = self.attr("eventCollectionFifo");
    if (PyList_Check(fifo.ptr()) && PyList_GET_SIZE(fifo.ptr()) > p) {
        py::object pos = item(fifo, port);
        py::object lowered = steal_or_throw(PyNumber_Subtract(pos.ptr(), py::int_(removed).ptr()));
        // A position of 1 would become -1 in that example and is set to 0: the dropped unread
        // entry is gone, and reading goes on at the oldest kept one.
        set_item(fifo, port, greater(lowered, py::int_(0)) ? lowered : py::object(py::int_(0)));
    }
}

// Accepts one size for all ports, a list of sizes, or one size for one port. Sizes are converted
// before anything is stored, so a value that is no number leaves the old setting in place.
void set_size(py::handle self, py::handle port, py::handle size_arg) {
    py::object cur = get_size(self, port);
    const bool islist = port.is_none() && family::is_list(size_arg);
    py::object size;
    if (islist) {
        py::list converted;
        for (py::handle x : size_arg) converted.append(steal_or_throw(PyNumber_Long(x.ptr())));
        size = converted;
    } else {
        size = steal_or_throw(PyNumber_Long(size_arg.ptr()));
    }
    if (port.is_none()) {
        self.attr("_eventCollectionSizes") = size;
    } else if (!cur.equal(size)) {
        py::object sizes = self.attr("_eventCollectionSizes");
        // The first size set for a single port turns the common number into a list. With a common
        // size of 10 and four ports, setting port 2 to 3 gives [10, 10, 3, 10].
        if (!PyList_Check(sizes.ptr())) {
            py::list one;
            one.append(cur);
            sizes = steal_or_throw(PyNumber_Multiply(one.ptr(), self.attr("numPorts").ptr()));
            self.attr("_eventCollectionSizes") = sizes;
        }
        set_item(sizes, port, size);
    }
    py::object colls = self.attr("_eventCollections");
    // The new size is already stored; without collected events there is nothing to trim.
    if (none_or_empty(colls)) return;
    if (!port.is_none()) {
        trim_port(self, colls, slot_index(port, length(colls)), as_bound(size));
        return;
    }
    // Limits the loop to ports that have a slot, in case numPorts and the list length differ.
    Py_ssize_t nports = std::min(length(colls), as_bound(self.attr("numPorts")));
    // Ports beyond the end of a shorter size list keep their entries.
    if (islist) nports = std::min(nports, length(size));
    for (Py_ssize_t p = 0; p < nports; ++p)
        trim_port(self, colls, p, as_bound(islist ? item(size, py::int_(p)) : size));
}

// Expands a stored (drvev, dioEvent) pair, the form in which collect_event appends entries.
py::tuple triple(py::handle port, py::handle entry) {
    std::vector<py::object> e = unpack(entry, 2);
    return py::make_tuple(port, e[0], e[1]);
}

// The port's next unread entry as (port, drvev, dioEvent), or a null object.
py::object take_unread(py::handle colls, py::handle fifo, py::handle port, Py_ssize_t p) {
    py::int_ index(p);
    py::object slot = item(colls, index);
    if (none_or_empty(slot)) return {};
    py::object pos = item(fifo, index);
    py::int_ n(length(slot));
    // A read position equal to the list length means that everything has been read.
    if (!greater(n, pos)) return {};
    py::object entry = item(slot, pos);
    // Moves on only after the entry was fetched. The entry itself stays stored, so
    // get_event_collection still returns it.
    set_item(fifo, index, steal_or_throw(PyNumber_Add(pos.ptr(), py::int_(1).ptr())));
    return triple(port, entry);
}

// Without a port, returns the next unread entry of the first port in the queue that has one. If
// nothing is unread, the result is three Nones; for a given port that has a read position, the
// port is kept and only the other two are None.
py::object pop_fifo(py::handle self, py::handle port) {
    py::object fifo = self.attr("eventCollectionFifo");
    if (none_or_empty(fifo)) return py::make_tuple(py::none(), py::none(), py::none());
    py::object colls = self.attr("_eventCollections");
    if (port.is_none()) {
        Py_ssize_t n = length(colls);
        // The queue names a port once per stored entry. Marking a port found without unread
        // entries saves checking it again at each later place.
        std::vector<char> exhausted(static_cast<size_t>(n), 0);
        for (py::handle p : self.attr("eventCollectionOrder")) {
            Py_ssize_t i = slot_index(p, n);
            if (exhausted[i]) continue;
            if (py::object got = take_unread(colls, fifo, p, i)) return got;
            exhausted[i] = 1;
        }
        return py::make_tuple(py::none(), py::none(), py::none());
    }
    Py_ssize_t i = slot_index(port, std::min(length(colls), length(fifo)));
    if (py::object got = take_unread(colls, fifo, port, i)) return got;
    return py::make_tuple(port, py::none(), py::none());
}

// For one port, returns its (drvev, dioEvent) pairs in a new list. Without a port, returns triples
// of all ports merged in order of arrival.
py::list collection(py::handle self, py::handle port) {
    py::object colls = self.attr("_eventCollections");
    if (none_or_empty(colls)) return py::list();
    if (!port.is_none()) {
        py::object slot = item(colls, py::int_(slot_index(port, length(colls))));
        return slot.is_none() ? py::list() : py::reinterpret_borrow<py::list>(steal_or_throw(PySequence_List(slot.ptr())));
    }
    Py_ssize_t n = length(colls);
    std::vector<Py_ssize_t> counters(static_cast<size_t>(n), 0);
    py::list out;
    for (py::handle p : self.attr("eventCollectionOrder")) {
        Py_ssize_t i = slot_index(p, n);
        py::object slot = item(colls, py::int_(i));
        // The k-th time a port appears in the queue stands for the k-th entry of its list. With
        // queue [0, 1, 0], port 0 holding a, b and port 1 holding c, the result is a, c, b. This
        // is why queue and lists must change together.
        out.append(triple(p, item(slot, py::int_(counters[i]++))));
    }
    return out;
}

// Without a port, lists and read positions go back to None, from which collect_event builds them
// anew. With a port, only its own list, read position and queue places are cleared.
void clear(py::handle self, py::handle port) {
    py::object fifo = self.attr("eventCollectionFifo");
    if (PyList_Check(fifo.ptr()) && PyList_GET_SIZE(fifo.ptr()) > 0) {
        if (port.is_none())
            self.attr("eventCollectionFifo") = py::none();
        else
            set_item(fifo, py::int_(slot_index(port, PyList_GET_SIZE(fifo.ptr()))), py::int_(0));
    }
    py::object colls = self.attr("_eventCollections");
    if (!PyList_Check(colls.ptr()) || PyList_GET_SIZE(colls.ptr()) == 0) return;
    py::object order = self.attr("eventCollectionOrder");
    if (port.is_none()) {
        self.attr("_eventCollections") = py::none();
        call_method(order, "clear");
        return;
    }
    py::int_ index(slot_index(port, PyList_GET_SIZE(colls.ptr())));
    py::object slot = item(colls, index);
    if (none_or_empty(slot)) return;
    // Counted before the list is emptied, because this is the number of queue places to remove.
    Py_ssize_t n = length(slot);
    call_method(slot, "clear");
    remove_oldest(order, index, n);
}

// The sizes are handed out as a copy: the timer thread changes the stored list.
py::object copy_if_list(py::object value) {
    if (PyList_Check(value.ptr())) return steal_or_throw(PySequence_List(value.ptr()));
    return value;
}

}  // namespace

// Appends one event to its port's list and to the arrival queue, then enforces the limit. A size
// of 0 or less turns collecting off, and nothing is touched.
void collect_event(py::handle self, py::handle collSize, py::handle port, py::handle drvev, py::handle dioEvent,
                   py::handle event) {
    if (!greater(collSize, py::int_(0))) return;
    py::object colls = self.attr("_eventCollections");
    py::object nports = self.attr("numPorts");
    if (none_or_empty(colls)) {
        py::list one;
        // Filled with None and not with a list, because multiplying would put the same list object
        // into every slot. Each port gets its own list at its first event.
        one.append(py::none());
        colls = steal_or_throw(PyNumber_Multiply(one.ptr(), nports.ptr()));
        self.attr("_eventCollections") = colls;
    }
    py::object fifo = self.attr("eventCollectionFifo");
    if (none_or_empty(fifo)) {
        py::list one;
        one.append(py::int_(0));
        fifo = steal_or_throw(PyNumber_Multiply(one.ptr(), nports.ptr()));
        self.attr("eventCollectionFifo") = fifo;
    }
    Py_ssize_t n = length(colls);
    // With no exception type given, a huge integer is clipped instead of raising. It then fails
    // the range test below, as does a port without `__index__`, which becomes -1, so both give the
    // DriverException.
    Py_ssize_t p = PyIndex_Check(port.ptr()) ? PyNumber_AsSsize_t(port.ptr(), nullptr) : -1;
    if (p == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (p < 0 || p >= n)
        raise_named("DriverException", {text_of({py::str("Event out of range: "), self.attr("address"), py::str(", port "),
                                                 port, py::str(", event "), event})});
    py::int_ index(p);
    py::object slot = item(colls, index);
    if (slot.is_none()) {
        slot = py::list();
        set_item(colls, index, slot);
    }
    call_method(slot, "append", {py::make_tuple(drvev, dioEvent)});
    py::object order = self.attr("eventCollectionOrder");
    call_method(order, "append", {port});
    // One event came in, so dropping one is enough as long as the list was within its limit
    // before; set_size trims the lists when a limit is lowered.
    if (!greater(py::int_(length(slot)), collSize)) return;
    call_method(slot, "pop", {py::int_(0)});
    // Removes the port's first place in the queue, which belongs to the entry just popped from the
    // front of its list.
    call_method(order, "remove", {port});
    if (PyList_Check(fifo.ptr()) && PyList_GET_SIZE(fifo.ptr()) > p) {
        py::object pos = item(fifo, index);
        // With a limit of 3, a full list and read position 2, the fourth event shifts the entries
        // by one and the position becomes 1. At position 0 the dropped entry was still unread, and
        // the position stays.
        if (greater(pos, py::int_(0))) set_item(fifo, index, steal_or_throw(PyNumber_Subtract(pos.ptr(), py::int_(1).ptr())));
    }
}

// Hands out the stored object itself: if it is a list, changes made by the caller reach the
// master's setting.
Impl get_event_collection_size_locked() {
    return [](Args& a) -> py::object { return get_size(a[0], a[1]); };
}

Impl get_event_collection_size() {
    return [](Args& a) -> py::object {
        // Held as a Ref across the lock's release.
        Ref result;
        // The copy is made inside the lock, so the list cannot change under it through other
        // holders of the lock.
        with_master_lock(a[0], [&] { result = Ref::from(copy_if_list(get_size(a[0], a[1]))); });
        return std::move(result).object();
    };
}

Impl set_event_collection_size() {
    return [](Args& a) -> py::object {
        set_size(a[0], a[1], a[2]);
        return py::none();
    };
}

Impl pop_event_fifo() {
    return [](Args& a) -> py::object {
        // Held as a Ref across the lock's release.
        Ref result;
        with_master_lock(a[0], [&] { result = Ref::from(pop_fifo(a[0], a[1])); });
        return std::move(result).object();
    };
}

Impl get_event_collection() {
    return [](Args& a) -> py::object {
        // Held as a Ref across the lock's release.
        Ref result;
        with_master_lock(a[0], [&] { result = Ref::from(collection(a[0], a[1])); });
        return std::move(result).object();
    };
}

Impl clear_event_collection() {
    return [](Args& a) -> py::object {
        with_master_lock(a[0], [&] { clear(a[0], a[1]); });
        return py::none();
    };
}

// Works on `eventOrder`, a separate queue from the `eventCollectionOrder` used above.
Impl add_event_order() {
    return [](Args& a) -> py::object {
        call_method(a[0].attr("eventOrder"), "append", {a[1]});
        return py::none();
    };
}

// Without a port, takes the oldest one off the left end and returns it. With a port, removes that
// port's first occurrence and returns the port itself.
Impl remove_event_order() {
    return [](Args& a) -> py::object {
        py::object order = a[0].attr("eventOrder");
        if (a[1].is_none()) return call_method(order, "popleft");
        call_method(order, "remove", {a[1]});
        return py::reinterpret_borrow<py::object>(a[1]);
    };
}

}  // namespace tv::framework
