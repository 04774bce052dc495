// Moving statistics of one measured quantity. Values are C++ numbers; only an integer beyond 64 bits
// is held as the interpreter's int, so that it stays exact. Every call runs with the GIL held.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct _object;

namespace tv::utility {

// The lock of a statistic. Its calls hold the GIL, so it is never contended in practice and costs two
// atomic operations; a thread that still finds it taken yields until it is free.
class StatLock {
public:
    void lock() noexcept {
        while (taken_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    void unlock() noexcept { taken_.clear(std::memory_order_release); }

private:
    std::atomic_flag taken_ = ATOMIC_FLAG_INIT;
};

// A measured value as the caller gave it: an integer stays an integer, so a
// repeat count reports as "3", not "3.0", and a sum beyond 64 bits stays exact.
struct Number {
    bool is_int = true;             // an integer within 64 bits, in `i`
    int64_t i = 0;
    double d = 0.0;                 // a real number, when neither `is_int` nor `big`
    std::shared_ptr<_object> big;   // an integer beyond 64 bits: the interpreter's int

    static Number integer(int64_t v) { return {true, v, 0.0, nullptr}; }
    static Number real(double v) { return {false, 0, v, nullptr}; }
    // Takes over a new reference to an int; one that fits 64 bits becomes a plain integer.
    static Number from_int(_object* owned);
    bool integral() const { return is_int || big; }
    // The value as a double; an integer beyond the double range raises OverflowError.
    double as_double() const;
};

bool less(const Number& a, const Number& b);
Number add(const Number& a, const Number& b);
Number multiply(const Number& a, const Number& b);

// Applies a printf-style template with exactly one conversion the way the
// interpreter's `%` operator does. Returns nothing for templates it does not
// handle; the caller then leaves the formatting to the interpreter.
std::optional<std::string> format_number(const std::string& templ, const Number& value);

// The shortest text that reads back as the same double, in the interpreter's
// notation ("2.0", "0.001", "1e-05", "1e+16").
std::string repr_double(double v);

// One report of a statistic, values multiplied by the scale but not yet formatted.
struct Snapshot {
    int64_t count = 0;
    Number min, max, sum, scale;
    std::vector<Number> hist;
    std::string format;
};

class MovingStat {
public:
    static constexpr double kStartMin = 1000000.0;
    static constexpr double kStartMax = -1000000.0;

    // `hist_size` 0 keeps no history.
    MovingStat(Number scale, std::string format, size_t hist_size);

    void add(const Number& value);
    void clear();
    // Takes over the values of another statistic (a merge); `presentation`
    // copies its scale and format as well.
    void merge(const MovingStat& other, bool presentation);
    // The same for a statistic known only by its fields.
    void merge_fields(int64_t count, const Number& sum, const Number& min, const Number& max);

    Snapshot snapshot() const;

    int64_t count() const;
    Number sum() const;
    Number min() const;
    Number max() const;
    Number scale() const;
    std::string format() const;
    bool has_history() const;
    size_t hist_size() const;
    std::vector<Number> history() const;

    void set_count(int64_t v);
    void set_sum(const Number& v);
    void set_min(const Number& v);
    void set_max(const Number& v);
    void set_scale(const Number& v);
    void set_format(std::string v);
    // Replaces the history: none at all, or `values` (the last `room` of them) with room for `room`.
    void set_history(bool keep, size_t room, const std::vector<Number>& values);

private:
    mutable StatLock mu_;
    int64_t count_ = 0;
    Number sum_ = Number::integer(0);
    Number min_ = Number::real(kStartMin);
    Number max_ = Number::real(kStartMax);
    Number scale_;
    std::string format_;
    bool keep_hist_;
    size_t hist_size_;
    std::vector<Number> hist_;  // a ring: the oldest value at `hist_head_` once it is full
    size_t hist_head_ = 0;
    std::vector<Number> ordered_history() const;
};

}  // namespace tv::utility
