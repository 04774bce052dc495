/*
 * Keeps count, sum, bounds, scale, format and a bounded history of a stream of values, with the
 * arithmetic and number formatting they need. A Number is a 64-bit integer, a double, or an
 * interpreter int once 64 bits are too few. Arithmetic stays in C++ until an integer overflows,
 * then goes through the interpreter, and from_int turns results that fit back into the plain form.
 * MovingStat guards its fields with one lock that is not recursive, so a method holding it must
 * not call another that takes it.
 */
#include "utility/statistics/stat_core.hpp"

#include "common/gil.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace tv::utility {

namespace {

// The upper bound is exclusive because 2^63 itself no longer fits, while -2^63 does. A NaN fails
// both comparisons and so counts as not fitting.
bool fits_int64(long double v) {
    return v >= -9223372036854775808.0L && v < 9223372036854775808.0L;
}

}  // namespace

namespace {

// A new reference to the value as the interpreter's number.
PyObject* py_value(const Number& n) {
    // The stored integer gets an extra reference, so the caller releases the result once whichever
    // form the number had.
    if (n.big) {
        Py_INCREF(n.big.get());
        return n.big.get();
    }
    if (n.is_int) return PyLong_FromLongLong(n.i);
    return PyFloat_FromDouble(n.d);
}

// Takes over the interpreter's result of an operation.
Number py_result(PyObject* r) {
    if (!r) throw pybind11::error_already_set();
    // from_int takes over `r`, so only the float path below releases it here.
    if (PyLong_Check(r)) return Number::from_int(r);
    double d = PyFloat_AsDouble(r);
    Py_DECREF(r);
    // -1.0 is also a legal result, so it means failure only when the interpreter has an error
    // pending.
    if (d == -1.0 && PyErr_Occurred()) throw pybind11::error_already_set();
    return Number::real(d);
}

// `a <op> b` as the interpreter does it, for integers beyond 64 bits.
Number py_binary(const Number& a, const Number& b, PyObject* (*op)(PyObject*, PyObject*)) {
    tv::Ref x = tv::Ref::steal(py_value(a));
    tv::Ref y = tv::Ref::steal(py_value(b));
    return py_result(op(x.get(), y.get()));
}

}  // namespace

// Uses up `owned` on every path: released after an error or once its value is copied out, else
// handed to the shared pointer. 9223372036854775807 comes back as a plain integer; one more sets
// `overflow` and stays an interpreter int.
Number Number::from_int(_object* owned) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(owned, &overflow);
    if (v == -1 && !overflow && PyErr_Occurred()) {
        Py_DECREF(owned);
        throw pybind11::error_already_set();
    }
    if (!overflow) {
        Py_DECREF(owned);
        return integer(v);
    }
    Number n{false, 0, 0.0, nullptr};
    // Copies of the Number share this one reference, and the last of them drops it. When
    // python_usable() is false the object is left unreleased instead.
    n.big = std::shared_ptr<_object>(owned, [](PyObject* p) {
        if (tv::python_usable()) Py_DECREF(p);
    });
    return n;
}

double Number::as_double() const {
    if (big) {
        double v = PyLong_AsDouble(big.get());
        if (v == -1.0 && PyErr_Occurred()) throw pybind11::error_already_set();
        return v;
    }
    // Integers above 2^53 may round here: 9007199254740993 becomes 9007199254740992.0.
    return is_int ? static_cast<double>(i) : d;
}

// Two plain integers compare directly, a pair with a big one through the interpreter, and the rest
// as long double. In double the integer 9007199254740993 would tie with the real
// 9007199254740992.0; here the real is less. A NaN is not less than anything, nor anything less
// than it.
bool less(const Number& a, const Number& b) {
    if (a.is_int && b.is_int) return a.i < b.i;
    if (a.big || b.big) {
        tv::Ref x = tv::Ref::steal(py_value(a));
        tv::Ref y = tv::Ref::steal(py_value(b));
        int r = PyObject_RichCompareBool(x.get(), y.get(), Py_LT);
        if (r < 0) throw pybind11::error_already_set();
        return r != 0;
    }
    // long double holds every int64 exactly, so mixed comparisons are exact.
    long double x = a.is_int ? static_cast<long double>(a.i) : a.d;
    long double y = b.is_int ? static_cast<long double>(b.i) : b.d;
    return x < y;
}

// Two integers that overflow leave the first branch without returning and reach the interpreter
// call at the end: 9223372036854775807 + 1 gives a big 9223372036854775808, and adding -1 to that
// gives a plain integer again.
Number add(const Number& a, const Number& b) {
    if (a.is_int && b.is_int) {
        int64_t r;
        if (!__builtin_add_overflow(a.i, b.i, &r)) return Number::integer(r);
    } else if (!a.big && !b.big) {
        return Number::real(a.as_double() + b.as_double());
    }
    return py_binary(a, b, PyNumber_Add);
}

// Takes the same routes as add. 3 times 1000 stays the integer 3000, while 3 times 1000.0 is the
// real 3000.0.
Number multiply(const Number& a, const Number& b) {
    if (a.is_int && b.is_int) {
        int64_t r;
        if (!__builtin_mul_overflow(a.i, b.i, &r)) return Number::integer(r);
    } else if (!a.big && !b.big) {
        return Number::real(a.as_double() * b.as_double());
    }
    return py_binary(a, b, PyNumber_Multiply);
}

// Takes the shortest round-trip digits from to_chars, then places the decimal point itself. For
// 123.45 the scientific text is 1.2345e+02, so the digits are 12345, decpt is 3 and the point goes
// after the third digit.
std::string repr_double(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";

    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    std::string sign;
    if (sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    size_t e = sci.find('e');
    std::string digits = sci.substr(0, e);
    int exp10 = std::atoi(sci.c_str() + e + 1);
    if (digits.size() > 1) digits.erase(1, 1);  // drop the decimal point
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    const int ndigits = static_cast<int>(digits.size());
    const int decpt = exp10 + 1;  // value = 0.<digits> * 10^decpt

    // Chooses the notation: 0.0001 has decpt -3 and prints as 0.0001, while 0.00001 has decpt -4
    // and prints as 1e-05. At the other end 1e15 still prints in full and 1e16, with decpt 17,
    // does not.
    if (decpt <= -4 || decpt > 16) {
        std::string out = sign + digits.substr(0, 1);
        if (ndigits > 1) out += "." + digits.substr(1);
        char ebuf[16];
        std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
        return out + ebuf;
    }
    if (decpt <= 0) return sign + "0." + std::string(static_cast<size_t>(-decpt), '0') + digits;
    // The digits end before the decimal point, so zeros fill the gap: 1500.0 has digits 15 and
    // decpt 4, which gives two zeros and then the closing .0 text.
    if (decpt >= ndigits) return sign + digits + std::string(static_cast<size_t>(decpt - ndigits), '0') + ".0";
    return sign + digits.substr(0, static_cast<size_t>(decpt)) + "." + digits.substr(static_cast<size_t>(decpt));
}

namespace {

// One parsed conversion of a template. -1 marks a width or precision that was not written, which
// differs from 0: %.0f prints no decimals, %f prints six.
struct Conversion {
    std::string flags;
    int width = -1;
    int precision = -1;
    char type = 0;
};

std::string text_of(const Number& v) { return v.is_int ? std::to_string(v.i) : repr_double(v.d); }

// Formats in two passes, the first only to measure. The extra byte is for the terminator snprintf
// writes and is cut off afterwards. `spec` must hold one conversion that matches T, since nothing
// checks it at run time.
template <typename T>
std::string c_format(const std::string& spec, T value) {
    int n = std::snprintf(nullptr, 0, spec.c_str(), value);
    if (n < 0) return {};
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), spec.c_str(), value);
    out.resize(static_cast<size_t>(n));
    return out;
}

// Rebuilds the conversion with the length modifier that fits the C++ argument: %-8hd was parsed to
// flag -, width 8 and type d, and becomes %-8lld for a long long.
std::string c_spec(const Conversion& c, const char* length, char type) {
    std::string s = "%" + c.flags;
    if (c.width >= 0) s += std::to_string(c.width);
    if (c.precision >= 0) s += "." + std::to_string(c.precision);
    return s + length + type;
}

// An empty result means the conversion is not handled here, and format_number passes that on. `v`
// must not be a big integer, as most cases read only `i` and `d`.
std::optional<std::string> convert(const Conversion& c, const Number& v) {
    switch (c.type) {
    case 's':
    case 'r':
    case 'a': {
        std::string t = text_of(v);
        // Precision cuts the text before the width pads it, with spaces even under the 0 flag.
        // 3.25 under %6.2s is cut to two characters and gets four spaces in front.
        if (c.precision >= 0 && static_cast<size_t>(c.precision) < t.size()) t.resize(static_cast<size_t>(c.precision));
        if (c.width > 0 && static_cast<size_t>(c.width) > t.size()) {
            std::string pad(static_cast<size_t>(c.width) - t.size(), ' ');
            t = c.flags.find('-') != std::string::npos ? t + pad : pad + t;
        }
        return t;
    }
    case 'd':
    case 'i':
    case 'u': {
        int64_t i;
        if (v.is_int) {
            i = v.i;
        } else {
            // A real is cut toward zero, so -2.7 prints as -2. Infinities, NaN and values outside
            // 64 bits are refused, because the cast below is undefined for them.
            if (!std::isfinite(v.d)) return std::nullopt;
            long double t = std::trunc(static_cast<long double>(v.d));
            if (!fits_int64(t)) return std::nullopt;
            i = static_cast<int64_t>(t);
        }
        // d also serves for i and u, so a negative number under %u prints with its minus sign.
        return c_format(c_spec(c, "ll", 'd'), static_cast<long long>(i));
    }
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G': {
        if (v.is_int && !fits_int64(static_cast<long double>(v.i))) return std::nullopt;
        double d = v.as_double();
        if (std::isnan(d)) return std::nullopt;  // the sign of a NaN prints differently
        return c_format(c_spec(c, "", c.type), d);
    }
    default:
        return std::nullopt;
    }
}

}  // namespace

// Walks the template once, copying plain text and turning %% into %. With the template "%.2f ms"
// and the integer 3 it parses precision 2 and type f and returns "3.00 ms". A lone % at the end, a
// second conversion or none at all gives an empty result.
std::optional<std::string> format_number(const std::string& templ, const Number& value) {
    if (value.big) return std::nullopt;
    std::string out;
    bool converted = false;
    for (size_t i = 0; i < templ.size(); ++i) {
        char ch = templ[i];
        if (ch != '%') {
            out += ch;
            continue;
        }
        if (++i >= templ.size()) return std::nullopt;
        if (templ[i] == '%') {
            out += '%';
            continue;
        }
        if (converted) return std::nullopt;
        Conversion c;
        while (i < templ.size() && std::string("#0- +").find(templ[i]) != std::string::npos) c.flags += templ[i++];
        // Reads digits at `i` into `target` and moves past them; without digits `target` keeps its
        // value. Fails for *, which would need another argument, and for more than six digits,
        // which also keeps atoi in range.
        auto number = [&](int& target) {
            if (i < templ.size() && templ[i] == '*') return false;
            size_t start = i;
            while (i < templ.size() && templ[i] >= '0' && templ[i] <= '9') ++i;
            if (i > start) {
                if (i - start > 6) return false;
                target = std::atoi(templ.substr(start, i - start).c_str());
            }
            return true;
        };
        if (!number(c.width)) return std::nullopt;
        if (i < templ.size() && templ[i] == '.') {
            ++i;
            // A point without digits means precision 0, so %.f prints 3.7 as 4.
            c.precision = 0;
            if (!number(c.precision)) return std::nullopt;
        }
        while (i < templ.size() && (templ[i] == 'h' || templ[i] == 'l' || templ[i] == 'L')) ++i;
        if (i >= templ.size()) return std::nullopt;
        c.type = templ[i];
        auto text = convert(c, value);
        if (!text) return std::nullopt;
        out += *text;
        converted = true;
    }
    if (!converted) return std::nullopt;
    return out;
}

namespace {

// A count written by a caller may sit at the limit; growing it past must fail, not wrap.
int64_t counted(int64_t count, int64_t more) {
    int64_t r;
    if (__builtin_add_overflow(count, more, &r)) throw std::overflow_error("count of a statistic too large");
    return r;
}

}  // namespace

MovingStat::MovingStat(Number scale, std::string format, size_t hist_size)
    : scale_(scale), format_(std::move(format)), keep_hist_(hist_size > 0), hist_size_(hist_size) {}

// Takes a plain path when the value, the sum and the bounds are all free of big integers,
// otherwise one through the interpreter. The first value, seen by a count of 0, sets both bounds
// whatever they held.
void MovingStat::add(const Number& value) {
    std::lock_guard<StatLock> lock(mu_);
    const int64_t before = count_;
    // Everything that may fail comes first: a refused value leaves the statistic as it was.
    const int64_t count = counted(count_, 1);
    if (!value.big && !sum_.big && !min_.big && !max_.big) {
        // Plain numbers: the sum and the bounds change in place, with no object of the interpreter's involved.
        auto lt = [](const Number& a, const Number& b) {
            if (a.is_int && b.is_int) return a.i < b.i;
            if (!a.is_int && !b.is_int) return a.d < b.d;
            // long double holds every int64 exactly, so mixed comparisons are exact.
            const long double x = a.is_int ? static_cast<long double>(a.i) : a.d;
            const long double y = b.is_int ? static_cast<long double>(b.i) : b.d;
            return x < y;
        };
        // Copies the plain fields and leaves the shared pointer untouched, so neither side may
        // hold a `big`.
        auto set = [](Number& to, const Number& v) {
            to.is_int = v.is_int;
            to.i = v.i;
            to.d = v.d;
        };
        int64_t total;
        if (value.is_int && sum_.is_int) {
            if (__builtin_add_overflow(sum_.i, value.i, &total)) {
                // The qualified name is needed, as the member add hides the free function. The sum
                // becomes big here, so the next value takes the other path.
                sum_ = utility::add(sum_, value);
            } else {
                sum_.i = total;
            }
        } else {
            // An integer sum turns real with the first real value and stays real through later
            // adds.
            const double a = sum_.is_int ? static_cast<double>(sum_.i) : sum_.d;
            const double b = value.is_int ? static_cast<double>(value.i) : value.d;
            set(sum_, Number::real(a + b));
        }
        count_ = count;
        if (before == 0 || lt(value, min_)) set(min_, value);
        if (before == 0 || lt(max_, value)) set(max_, value);
        if (keep_hist_ && hist_size_ > 0) {
            // A ring that grows up to its room, then overwrites its oldest value.
            if (hist_.size() < hist_size_) {
                hist_.push_back(value);
            } else {
                Number& slot = hist_[hist_head_];
                // A slot may still hold an older big integer, which `set` would leave in place;
                // assigning the whole Number drops it.
                if (slot.big) slot = value; else set(slot, value);
                // With room for 3, the values 1, 2, 3, 4 leave 4, 2, 3 stored and the head at 1,
                // the oldest value.
                if (++hist_head_ == hist_.size()) hist_head_ = 0;
            }
        }
        return;
    } else {
        Number sum = utility::add(sum_, value);
        // A fresh statistic takes its bounds from its first value, so a report
        // never shows a start bound as if it had been measured.
        const bool lowest = before == 0 || less(value, min_);
        const bool highest = before == 0 || less(max_, value);
        // Nothing is stored before this point, because the addition and the comparisons above can
        // throw.
        count_ = count;
        sum_ = std::move(sum);
        if (lowest) min_ = value;
        if (highest) max_ = value;
    }
    if (keep_hist_ && hist_size_ > 0) {
        if (hist_.size() < hist_size_) {
            hist_.push_back(value);
        } else {
            hist_[hist_head_] = value;
            if (++hist_head_ == hist_.size()) hist_head_ = 0;
        }
    }
}

// The caller must hold the lock; taking it again here would spin forever. Joins the part from the
// head on with the part before it: 4, 2, 3 with the head at 1 gives 2, 3, 4. While the ring is
// still growing the head is 0 and the second part is empty.
std::vector<Number> MovingStat::ordered_history() const {
    std::vector<Number> out;
    out.reserve(hist_.size());
    out.insert(out.end(), hist_.begin() + static_cast<std::ptrdiff_t>(hist_head_), hist_.end());
    out.insert(out.end(), hist_.begin(), hist_.begin() + static_cast<std::ptrdiff_t>(hist_head_));
    return out;
}

// Scale, format and the history settings survive. The sum restarts as the real 0.0, so integers
// added afterwards give a real sum.
void MovingStat::clear() {
    std::lock_guard<StatLock> lock(mu_);
    count_ = 0;
    sum_ = Number::real(0.0);
    min_ = Number::real(kStartMin);
    max_ = Number::real(kStartMax);
    hist_.clear();
    hist_head_ = 0;
}

// Copies the other's fields under its lock and releases that before taking this one, so the two
// are never held together and merging a statistic into itself does not hang. The other's history
// is not taken over.
void MovingStat::merge(const MovingStat& other, bool presentation) {
    Snapshot s = other.snapshot();
    if (presentation) {
        std::lock_guard<StatLock> lock(mu_);
        scale_ = s.scale;
        format_ = s.format;
    }
    merge_fields(s.count, s.sum, s.min, s.max);
}

// Works on copies and stores at the end, so a count overflow or a failed addition changes nothing.
// Count 2, sum 5 and bounds 1 and 4, merged with a single value 9, give count 3, sum 14 and bounds
// 1 and 9.
void MovingStat::merge_fields(int64_t count, const Number& sum, const Number& min, const Number& max) {
    std::lock_guard<StatLock> lock(mu_);
    const int64_t before = count_;
    const int64_t total = counted(count_, count);
    Number merged = utility::add(sum_, sum);
    Number lo = min_, hi = max_;
    // A statistic without values has only its start bounds to offer.
    if (count > 0) {
        if (before == 0) {
            // Comparing would not do without values of its own: a minimum of 2000000 is not below
            // the start bound of 1000000.0, which would then stay.
            lo = min;
            hi = max;
        } else {
            if (less(min, lo)) lo = min;
            if (less(hi, max)) hi = max;
        }
    }
    count_ = total;
    sum_ = std::move(merged);
    min_ = std::move(lo);
    max_ = std::move(hi);
}

// Takes all fields under one lock, so they belong together, which separate getter calls do not
// ensure. min, max, sum and hist are copied as stored; the scale is copied beside them, not
// multiplied in.
Snapshot MovingStat::snapshot() const {
    std::lock_guard<StatLock> lock(mu_);
    Snapshot s;
    s.count = count_;
    s.min = min_;
    s.max = max_;
    s.sum = sum_;
    s.scale = scale_;
    s.format = format_;
    s.hist = ordered_history();
    return s;
}

int64_t MovingStat::count() const {
    std::lock_guard<StatLock> lock(mu_);
    return count_;
}
Number MovingStat::sum() const {
    std::lock_guard<StatLock> lock(mu_);
    return sum_;
}
Number MovingStat::min() const {
    std::lock_guard<StatLock> lock(mu_);
    return min_;
}
Number MovingStat::max() const {
    std::lock_guard<StatLock> lock(mu_);
    return max_;
}
Number MovingStat::scale() const {
    std::lock_guard<StatLock> lock(mu_);
    return scale_;
}
std::string MovingStat::format() const {
    std::lock_guard<StatLock> lock(mu_);
    return format_;
}
// Tells the setting, not whether values are stored: after set_history with `keep` true and room 0
// it is true while add records nothing.
bool MovingStat::has_history() const {
    std::lock_guard<StatLock> lock(mu_);
    return keep_hist_;
}
size_t MovingStat::hist_size() const {
    std::lock_guard<StatLock> lock(mu_);
    return hist_size_;
}
std::vector<Number> MovingStat::history() const {
    std::lock_guard<StatLock> lock(mu_);
    return ordered_history();
}

// Sets the count alone. With 0 the next add replaces both bounds, even ones written through
// set_min and set_max.
void MovingStat::set_count(int64_t v) {
    std::lock_guard<StatLock> lock(mu_);
    count_ = v;
}
void MovingStat::set_sum(const Number& v) {
    std::lock_guard<StatLock> lock(mu_);
    sum_ = v;
}
void MovingStat::set_min(const Number& v) {
    std::lock_guard<StatLock> lock(mu_);
    min_ = v;
}
void MovingStat::set_max(const Number& v) {
    std::lock_guard<StatLock> lock(mu_);
    max_ = v;
}
void MovingStat::set_scale(const Number& v) {
    std::lock_guard<StatLock> lock(mu_);
    scale_ = v;
}
void MovingStat::set_format(std::string v) {
    std::lock_guard<StatLock> lock(mu_);
    format_ = std::move(v);
}

void MovingStat::set_history(bool keep, size_t room, const std::vector<Number>& values) {
    std::lock_guard<StatLock> lock(mu_);
    keep_hist_ = keep;
    hist_size_ = keep ? room : 0;
    hist_.clear();
    hist_head_ = 0;
    if (!keep || room == 0) return;
    // Keeps the newest values: five with room for 3 skip two. They are stored oldest first with
    // the head at 0, so add can go on whether the ring is full or not.
    const size_t skip = values.size() > room ? values.size() - room : 0;
    hist_.assign(values.begin() + static_cast<std::ptrdiff_t>(skip), values.end());
}

}  // namespace tv::utility
