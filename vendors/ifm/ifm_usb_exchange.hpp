// One request and its reply on the serial line of an ifm USB master, on the family's exchange contract.
//
// Every sending carries a client id of its own in place of the one the request text holds, and the master
// writes back the id it was given: only the reply that carries the request's id answers it, so a late or
// repeated reply of an earlier request is dropped. Input waiting before a request is dropped; as more of it
// may follow, the link is then settled first, as after an exchange that may have left a reply under way: a
// probe request of its own id goes out just before the request, within the same deadline. For a master that
// writes no id back, the order of the replies alone tells the probe's reply (the first without an id) from
// the request's. Such a master cannot tell a late reply from the answer; only its order does.
#pragma once

#include "vendors/ifm/ifm_codec.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tv::ifm {

// The serial line of one master. `write` sends one frame (`probe`: the settling probe, else the request),
// waiting at most `seconds` for the line to take it (the line's time-out error when it did not);
// `read` gives up to `want` bytes, waiting at most `seconds` for all of
// them (fewer or none when the time ran out); `waiting` what waits now; `kept` what the reads took off the
// line beyond what they gave, without reading more; `pause` the caller's pause after
// a request; `dropped` a debug line about input that answers nothing (format with one %s for the bytes);
// `received` the duration and the empty header reads of one reply read.
struct UsbIo {
    std::function<void(const Bytes& frame, bool probe, double seconds)> write;
    std::function<Bytes(std::size_t want, double seconds)> read;
    std::function<Bytes()> waiting;
    std::function<Bytes()> kept;
    std::function<void()> pause;
    std::function<void(const char* what, ByteSpan bytes)> dropped;
    std::function<void(double seconds, long long repeats)> received;
};

struct UsbPlan {
    double timeout = 1.0;      // one header or body read
    long long retries = 1;     // empty header reads before the master counts as silent
    double pause = 0.0;        // the caller's pause after the request, within the deadline
};

// A header that is no header; the link is unsettled and the waiting input dropped.
struct BadHeader {
    Bytes header;
    Header::Status status;
};

struct UsbEnd {
    std::optional<Bytes> reply;  // the body; nothing when the deadline passed
    bool unsettled = false;      // a reply may still be under way, or input came behind the reply
    long long client_id = -1;    // the id the request went out with (-1: the request names none)
};

// A fresh client id for one sending; the ids of one process repeat only after two thousand million.
long long fresh_client_id();

// One exchange of `request` (its text), within timeout x retries plus the pause: the probe and the request
// are written within it too. Throws BadHeader; whatever `io` throws passes through.
UsbEnd usb_exchange(UsbIo& io, std::string_view request, const UsbPlan& plan, bool unsettled);

}  // namespace tv::ifm
