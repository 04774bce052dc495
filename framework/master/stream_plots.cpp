/*
 * Turns a plot configuration into matplotlib lines and redraws them while a stream runs. Set-up
 * resolves the target of each entry to a figure, then axes, then a line, and gives that line a
 * deque in `_plotQueues`. The sampler puts new data into the deques under `_plotMutex`; the
 * periodic refresh takes them out under the same lock and draws. The refresh is a FuncAnimation, a
 * Tk `after` chain or a Qt timer, and is chosen from `_plotCanvas`, so plot_setup must have run
 * before install_refresh.
 */
#include "framework/master/stream.hpp"

#include "common/family/plain_lock.hpp"

#include <cmath>
#include <optional>
#include <cstdio>

namespace tv::framework {

namespace {

using namespace stream;

py::object mpl_attr(const char* name) { return fw().attr(name); }

py::object axes_class() { return py::module_::import("matplotlib.axes").attr("Axes"); }

// Python's bool is a subclass of int, so it is excluded here: True as a plot configuration means
// "plot the value", not figure number 1.
bool is_number(py::handle v) {
    return (PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())) || PyFloat_Check(v.ptr());
}

bool backend_is(const char* test) { return is_true(base_driver_class().attr("_plotBackend").attr(test)()); }

[[noreturn]] void wrong_frame(const char* head) {
    fail("DriverException",
         text_of({py::str(head), base_driver_class().attr("_plotBackend").attr("value"), py::str("'")}));
}

// A new figure for a frame's canvas: dpi 100 unless the keyword arguments give one.
py::object frame_figure(const py::dict& kw) {
    py::dict args = kw.attr("copy")();
    if (!args.contains("dpi")) args["dpi"] = 100;
    return mpl_attr("Figure")(**args);
}

// Resolves a target to something that can be plotted on: None opens a new pyplot figure, a number
// opens the figure of that number, a GUI frame leads to a canvas and a canvas to its figure. Axes
// and other objects come back as given. A Figure is cleared on the way out, so calling this twice
// for one figure wipes what the first caller added.
py::object plot_conv(py::handle self, py::handle target_in, py::handle kw_in) {
    py::dict kw = as_dict(kw_in, "figKwArgs");
    if (!kw.contains("layout")) kw["layout"] = "constrained";
    py::object cls = base_driver_class();
    py::object frame;
    py::object target = py::reinterpret_borrow<py::object>(target_in);
    py::dict canvases = as_dict(self.attr("_plotCanvas"), "_plotCanvas");
    if (target.is_none()) {
        target = mpl_attr("plt").attr("figure")(**kw);
        call_method(target, "show");
    } else if (is_number(target)) {
        target = mpl_attr("plt").attr("figure")(target, **kw);
        call_method(target, "show");
    } else if (is_true(cls.attr("isPlotFrame")(target))) {
        frame = target;
        py::str type_text(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(target.ptr()))));
        // The toolkit is judged from the text of the frame's type. The frame must belong to the
        // back end in use, otherwise wrong_frame raises a DriverException.
        if (is_true(cls.attr("_isTkType")(type_text))) {
            if (!backend_is("isTk")) wrong_frame("Cannot plot on Tk frame. Backend is '");
            // A frame that already has a canvas in `_plotCanvas` gets it back. An unknown frame
            // loses its child widgets first, so that the new canvas is alone in it.
            py::object entry = canvases.attr("get")(frame);
            py::list children = snapshot(call_method(frame, "winfo_children"));
            if (entry.is_none() && py::len(children) > 0)
                for (py::handle child : children) call_method(child, "destroy");
            if (!entry.is_none())
                target = entry;
            else
                target = cls.attr("FigureCanvas")(frame_figure(kw), py::arg("master") = frame);
        } else if (is_true(cls.attr("_isPySide6Type")(type_text)) || is_true(cls.attr("_isQt6Type")(type_text))) {
            if (!backend_is("isQt")) wrong_frame("Cannot plot on Qt frame. Backend is '");
            // Qt frames are not looked up in `_plotCanvas`: an empty frame gets a new canvas as
            // its child, and a frame with children supplies its first child as the target.
            py::list children = snapshot(call_method(frame, "children"));
            if (py::len(children) == 0) {
                target = cls.attr("FigureCanvas")(frame_figure(kw));
                call_method(target, "setParent", {frame});
            } else {
                target = children[0];
            }
        }
    }
    py::object figure = target;
    if (is_true(cls.attr("isPlotCanvas")(target))) {
        figure = target.attr("figure");
        if (backend_is("isTk")) {
            py::object widget = call_method(target, "get_tk_widget");
            frame = widget.attr("master");
            // The old entry is removed before the canvas is stored again below, so on Tk the frame
            // ends up mapped to the canvas used last. The top-level window is kept because its
            // `after` drives the refresh.
            canvases.attr("pop")(frame, py::none());
            self.attr("_plotRoot") = call_method(widget, "winfo_toplevel");
        }
        // `frame` is still null when a canvas was passed in directly on a back end other than Tk.
        // Such a canvas is not registered, and if none is, install_refresh uses a FuncAnimation.
        if (frame && py::isinstance(target, cls.attr("FigureCanvas")) && !canvases.contains(frame))
            canvases[frame] = target;
    }
    if (py::isinstance(figure, mpl_attr("Figure"))) call_method(figure, "clf");
    return figure;
}

// Recognises the three forms that install_refresh stores: an animation, a Qt timer, or the list of
// Tk root and `after` id. The member is set to None at the end, so a second call does nothing.
void stop_update_timer(py::handle self) {
    py::object timer = self.attr("_plotUpdateTimer");
    if (!is_true(timer)) return;
    // QtCore may be None, which is why it is tested before its QTimer class is used.
    py::object qtcore = base_driver_class().attr("QtCore");
    if (py::isinstance(timer, mpl_attr("FuncAnimation"))) {
        call_method(timer, "pause");
    } else if (!qtcore.is_none() && py::isinstance(timer, qtcore.attr("QTimer"))) {
        call_method(timer, "stop");
    } else if (PyList_Check(timer.ptr())) {
        call_method(timer[py::int_(0)], "after_cancel", {timer[py::int_(1)]});
    }
    self.attr("_plotUpdateTimer") = py::none();
}

// Needs `_plotMutex` held by the caller, because the sampler changes the same queues and category
// lists.
void draw_queued(py::handle self) {
    py::object queues_obj = self.attr("_plotQueues");
    py::dict queues = as_dict(queues_obj, "_plotQueues");
    py::object last;
    py::object categories = self.attr("_plotCategories");
    for (py::handle item : dict_items(queues)) {
        py::object line = item[py::int_(0)], queue = item[py::int_(1)];
        last = line;
        if (py::len(queue) == 0) continue;
        // A queued pair holds the complete x and y data of the line, not an increment, so set_data
        // replaces everything. A line with an empty queue keeps its present data.
        py::object xy = call_method(queue, "pop");
        py::object ax = line.attr("axes");
        call_method(line, "set_data", {xy[py::int_(0)], xy[py::int_(1)]});
        py::object cats = categories.attr("get")(line);
        // Text values were stored as positions in this list, so position and tick match: the
        // categories "idle" and "run" give the ticks 0 and 1 with those labels.
        if (!cats.is_none() && is_true(cats)) {
            const size_t n = py::len(cats);
            call_method(ax, "set_yticks", {py::module_::import("builtins").attr("range")(n)});
            call_method(ax, "set_yticklabels", {cats});
        }
        call_method(ax, "relim");
        call_method(ax, "autoscale_view");
    }
    // An ordinary exception while drawing is logged as a warning and swallowed, so that one failed
    // redraw does not end the refresh. Exceptions outside Python's Exception class go on to the
    // caller.
    try {
        if (py::len(queues_obj) > 0 && last) {
            py::object canvas = last.attr("figure").attr("canvas");
            call_method(canvas, "draw_idle");
            if (!is_true(fw().attr("IS_DARWIN"))) call_method(canvas, "flush_events");
        }
    } TV_PASS_THREAD_EXIT catch (...) {
        py::error_already_set err = current_python_error();
        if (!err.matches(PyExc_Exception)) throw std::move(err);
        log(logger(), "warning", "Failed to update plot drawing: %s", {err.value()});
    }
}

py::object update_plots(Args& a) {
    py::handle self = a[0];
    // flush_events in draw_queued lets the GUI handle pending events, among which may be the next
    // refresh tick. The flag makes such a nested call return at once instead of asking for the
    // mutex again in the middle of a drawing.
    if (is_true(self.attr("_plotCbAct"))) return py::none();
    try {
        self.attr("_plotCbAct") = true;
        py::object mutex = self.attr("_plotMutex");
        family::lock_acquire(mutex);
        try {
            if (is_true(self.attr("_plotDataAvail"))) draw_queued(self);
        } catch (...) {
            call_method(mutex, "release");
            throw;
        }
        call_method(mutex, "release");
        py::object timer = self.attr("_plotUpdateTimer");
        // A false `_pdTimer` means that no stream timer is left, so the refresh ends itself after
        // this last drawing.
        if (!is_true(self.attr("_pdTimer"))) {
            call_method(self, "_stopPlotUpdateTimer");
        } else if (PyList_Check(timer.ptr())) {
            py::list tk = py::reinterpret_borrow<py::list>(timer);
            // Tk's `after` fires once and has to be armed anew each time. The new id replaces the
            // old one in the same list, so that stop_update_timer cancels the call that is really
            // pending. The other two timers repeat by themselves.
            tk[1] = call_method(tk[0], "after", {py::int_(200), self.attr("_updatePlots")});
        }
    } catch (...) {
        // The flag must be lowered on the error path too, or every later tick would return at the
        // test above.
        self.attr("_plotCbAct") = false;
        throw;
    }
    self.attr("_plotCbAct") = false;
    return py::none();
}

py::object minutes_format(Args& a) {
    // The axis value is in seconds. 125 gives m = 2 and s = 5, hence "02:05"; minutes run on past
    // the hour, so 3725 gives "62:05".
    const double x = py::float_(py::reinterpret_borrow<py::object>(a[0])).cast<double>();
    const double m = std::floor(x / 60);
    const long long s = static_cast<long long>(x - m * 60);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld", static_cast<long long>(m), s);
    return py::str(buf);
}

// Takes a POSIX timestamp, which is what source_values supplies for the source "time", and shows
// it in local time.
py::object time_format(Args& a) {
    py::object dt = fw().attr("datetime").attr("datetime").attr("fromtimestamp")(a[0]);
    return call_method(dt, "strftime", {py::str("%H:%M:%S")});
}

// A title of at most 57 characters: the head of the name, "..." and its tail from a word start.
py::object short_title(py::handle y) {
    py::str name = py::str(y);
    const Py_ssize_t len = py::len(name);
    if (len < 58) return name;
    // The last 20 characters are cut after their first blank, or after their first underscore when
    // there is no blank. With neither, or with the separator in first place, all 20 stay.
    py::str tail = name[py::slice(std::optional<ssize_t>(-20), std::nullopt, std::nullopt)];
    Py_ssize_t pos = tail.attr("find")(" ").cast<Py_ssize_t>();
    if (pos < 0) pos = tail.attr("find")("_").cast<Py_ssize_t>();
    if (pos < 0) pos = 0;
    if (pos > 0) tail = tail[py::slice(std::optional<ssize_t>(pos + 1), std::nullopt, std::nullopt)];
    // Head and tail share 54 characters and the dots add 3. For a 70-character name whose tail has
    // its first blank at position 4, the tail keeps 15 characters and the head gets 39, together
    // 57.
    py::str head = name[py::slice(0, 54 - static_cast<Py_ssize_t>(py::len(tail)), 1)];
    return text_of({head, py::str("..."), tail});
}

// An empty sequence raises IndexError, so an empty plot configuration is refused here.
py::object first(py::handle seq) { return steal_or_throw(PySequence_GetItem(seq.ptr(), 0)); }

// The configuration in list form: a list of entries, each a list.
py::list entries_of(py::object plot) {
    py::object cls = base_driver_class();
    // Short forms are widened to (target, x, y): True and "value" both become (None, "index",
    // "value"), while a frame, canvas, figure or figure number becomes (target, "index", "value").
    if (PyBool_Check(plot.ptr()) && plot.ptr() == Py_True) plot = py::str("value");
    if (PyUnicode_Check(plot.ptr())) {
        plot = py::make_tuple(py::none(), "index", plot);
    } else if (is_true(cls.attr("isPlotFrame")(plot)) || is_true(cls.attr("isPlotCanvas")(plot)) ||
               py::isinstance(plot, mpl_attr("Figure")) || is_number(plot)) {
        plot = py::make_tuple(plot, "index", "value");
    }
    py::list entries;
    if (!is_list(first(plot))) {
        // A plain list of names is the y part of one entry: ["a", "b"] becomes (None, "index",
        // ["a", "b"]). Anything else whose first item is no list is taken as one complete entry.
        if (is_true(halvix_attr("is_str_list")(plot)))
            entries.append(py::make_tuple(py::none(), "index", plot));
        else
            entries.append(plot);
    } else {
        entries = snapshot(plot);
    }
    // The set-up overwrites items of the entries, putting the line in place of the target, so each
    // entry has to be a list even if it came as a tuple.
    py::list out;
    for (py::handle e : entries) out.append(snapshot(e));
    return out;
}

}  // namespace

namespace stream {

void stop_plot_update_timer(py::handle self) { stop_update_timer(self); }

// Returns entries whose first item is now the matplotlib line, followed by the x source, the y
// source and, if given, the window length. The sampler reads `_pdPlot` in this form.
py::object plot_setup(py::handle self, py::handle plot_in, py::handle iodd, py::handle matlab, py::handle max_rows,
                      py::handle fig_kwargs) {
    if (fw().attr("matplotlib").is_none() || fw().attr("plt").is_none())
        fail("VarneloException", py::str("Please install `matplotlib` library to use the plot functionality"));
    py::object cls = base_driver_class();
    py::list entries = entries_of(py::reinterpret_borrow<py::object>(plot_in));
    // Only a GUI frame makes the set-up choose a toolkit: plots in plain figures keep the current back end.
    if (is_true(cls.attr("_plotBackend").attr("isAuto")())) {
        for (py::handle e : entries) {
            py::object target = first(e);
            if (is_true(cls.attr("isPlotFrame")(target))) {
                cls.attr("setPlotBackend")(target, true);
                break;
            }
        }
    }
    py::object axes_cls = axes_class();
    // A single entry for "value" or for a list of names is split into one entry per record field,
    // if the device description says that the input data is a record. Several entries are taken as
    // already laid out by the caller.
    if (py::len(entries) == 1 && !is_none(iodd) && is_true(iodd)) {
        py::list entry = entries[0];
        py::object y = entry[2];
        const bool y_list = is_list(y);
        if ((PyUnicode_Check(y.ptr()) && y.equal(py::str("value"))) || y_list) {
            py::object info = call_method(iodd, "getProcessDataInfo", {py::str(".in")});
            if (py::object(info["type"]).equal(py::str("RecordT"))) {
                py::object target = plot_conv(self, entry[0], fig_kwargs);
                py::list names;
                if (y_list) {
                    names = snapshot(y);
                } else {
                    py::object fields = call_method(iodd, "getProcessDataFields", {py::none(), py::str(".in")});
                    for (py::handle f : snapshot(fields.attr("values")())) names.append(f["name"]);
                }
                const long long n = static_cast<long long>(py::len(names));
                const bool single_axes = py::isinstance(target, axes_cls);
                // A Figure was cleared by plot_conv and has no axes left, so axes are found only
                // on other kinds of target. Name i then takes axes i, and too few axes raise
                // IndexError.
                py::list existing = single_axes ? py::list() : snapshot(target.attr("axes"));
                long long nx = 1, ny = n;
                if (!is_none(max_rows) && is_true(max_rows)) {
                    // The limit on rows sets the number of columns, and the rows are then reduced
                    // to what is needed. With 5 names and at most 2 rows, nx = ceil(5 / 2) = 3 and
                    // ny = ceil(5 / 3) = 2. Without a limit all plots share one column.
                    const double rows = py::float_(py::reinterpret_borrow<py::object>(max_rows)).cast<double>();
                    nx = static_cast<long long>(std::ceil(n / rows));
                    ny = static_cast<long long>(std::ceil(static_cast<double>(n) / nx));
                }
                // The new entries carry axes instead of the figure. The loop further down calls
                // plot_conv for each entry, and a shared figure would be cleared every time.
                py::list split;
                for (long long i = 0; i < n; ++i) {
                    py::object ax;
                    if (single_axes)
                        ax = target;
                    else if (py::len(existing) > 0)
                        ax = steal_or_throw(PySequence_GetItem(existing.ptr(), i));
                    else
                        ax = call_method(target, "add_subplot", {py::int_(ny), py::int_(nx), py::int_(i + 1)});
                    py::list e;
                    e.append(ax);
                    e.append(entry[1]);
                    e.append(names[i]);
                    for (size_t k = 3; k < py::len(entry); ++k) e.append(entry[k]);
                    split.append(e);
                }
                entries = split;
            }
        }
    }
    py::object queues = self.attr("_plotQueues");
    py::object deque = fw().attr("deque");
    py::object figure_cls = mpl_attr("Figure");
    for (py::handle e_h : entries) {
        py::list entry = py::reinterpret_borrow<py::list>(e_h);
        py::object handle = plot_conv(self, entry[0], fig_kwargs);
        if (py::isinstance(handle, figure_cls)) {
            // The figure's own subplot: the target need not be pyplot's current figure.
            if (py::len(handle.attr("axes")) == 0) call_method(handle, "add_subplot");
            handle = first(handle.attr("axes"));
            // With no x source the points are numbered from 1 up to the window length, so the axis
            // can be fixed to that range at once.
            if (py::object(entry[1]).is_none() && py::len(entry) >= 4)
                call_method(handle, "set_xlim", {py::int_(1), entry[3]});
        }
        if (py::isinstance(handle, axes_cls)) {
            // A single NaN point creates the line without showing anything; the refresh later
            // replaces its data.
            py::float_ nan(std::nan(""));
            py::object lines = call_method(handle, "plot", {py::make_tuple(nan), py::make_tuple(nan), py::str(".-")});
            entry[0] = lines[py::int_(0)];
            py::object y = entry[2];
            if (!is_true(call_method(handle, "get_title")) && !(PyUnicode_Check(y.ptr()) && y.equal(py::str("value"))))
                handle.attr("set_title")(short_title(y), py::arg("fontsize") = 10, py::arg("fontweight") = "bold");
            py::object x = entry[1];
            if (PyUnicode_Check(x.ptr())) {
                if (!is_true(call_method(handle, "get_xlabel"))) call_method(handle, "set_xlabel", {x});
                // Both sources are plain numbers on the axis and only the formatter makes them
                // readable. "seconds" needs none.
                const char* fmt = nullptr;
                if (x.equal(py::str("time"))) fmt = "_timeFormat";
                if (x.equal(py::str("minutes"))) fmt = "_minutesFormat";
                if (fmt)
                    call_method(handle.attr("xaxis"), "set_major_formatter",
                                {mpl_attr("FuncFormatter")(master_class().attr(fmt))});
            }
        }
        queues[entry[0]] = deque();
    }
    // Done after the titles are set, so that these show the original names while the sampler looks
    // values up under the converted ones.
    if (!is_none(matlab) && is_true(matlab))
        for (py::handle e : entries) e[py::int_(2)] = halvix_attr("_convertMatlabFieldName")(e[py::int_(2)]);
    return entries;
}

void install_refresh(py::handle self) {
    py::object cls = base_driver_class();
    // The counter is set on the class, so it is shared by all masters. Only the Tk and Qt branches
    // raise it.
    auto more_apps = [&] {
        cls.attr("_numPlotApps") = steal_or_throw(PyNumber_Add(py::object(cls.attr("_numPlotApps")).ptr(), py::int_(1).ptr()));
    };
    // With no registered canvas, matplotlib's own animation on the figure of the first line drives
    // the refresh. Storing it is required: an animation that nothing refers to is
    // garbage-collected and stops.
    if (!is_true(self.attr("_plotCanvas"))) {
        py::object line = first(first(self.attr("_pdPlot")));
        self.attr("_plotUpdateTimer") = mpl_attr("FuncAnimation")(line.attr("figure"), self.attr("_updatePlots"),
                                                                  py::arg("interval") = 200,
                                                                  py::arg("cache_frame_data") = false);
    } else if (backend_is("isTk")) {
        // An `after` chain that is still pending is cancelled first, otherwise two chains would
        // run and only the newer id would be known.
        call_method(self, "_stopPlotUpdateTimer");
        py::object root = self.attr("_plotRoot");
        py::object id = call_method(root, "after", {py::int_(200), self.attr("_updatePlots")});
        py::list timer;
        timer.append(root);
        timer.append(id);
        self.attr("_plotUpdateTimer") = timer;
        more_apps();
    } else if (backend_is("isQt")) {
        py::object timer = cls.attr("QtCore").attr("QTimer")();
        call_method(timer, "setInterval", {py::int_(200)});
        // Qt's signal binding reads a bound method's function as a Python function and fails on ours:
        // it gets the class's function with the master bound by a partial.
        py::object update = fw().attr("functools").attr("partial")(
            py::type::of(self).attr("_updatePlots"), self);
        call_method(timer.attr("timeout"), "connect", {update});
        call_method(timer, "start");
        self.attr("_plotUpdateTimer") = timer;
        more_apps();
    }
}

void add_plot_ops(OpBodies& b) {
    b["_plotConv"] = {[](Args& a) { return plot_conv(a[0], a[1], a[2]); }};
    b["_updatePlots"] = {update_plots};
    b["_stopPlotUpdateTimer"] = {[](Args& a) -> py::object {
        stop_update_timer(a[0]);
        return py::none();
    }};
    b["_minutesFormat"] = {minutes_format};
    b["_timeFormat"] = {time_format};
    b["getPlotCanvas"] = {[](Args& a) -> py::object { return snapshot(as_dict(a[0].attr("_plotCanvas"), "_plotCanvas").attr("values")()); },
                          "The canvases of the live plots."};
    b["getStreamTable"] = {[](Args& a) -> py::object { return a[0].attr("_pdTable"); },
                           "The stream table of the last started stream."};
}

}  // namespace stream

void add_stream_ops(OpBodies& b) {
    stream::add_setup_ops(b);
    stream::add_start_ops(b);
    stream::add_sampling_ops(b);
    stream::add_stop_ops(b);
    stream::add_plot_ops(b);
}

}  // namespace tv::framework
