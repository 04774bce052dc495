// Incremental reader of the masters' notifications: an HTTP POST with a chunked JSON body, fed as bytes.
// Plain C++, no Python object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv::ifm::notify {

constexpr std::size_t max_body = 1u << 20;  // a notification above 1 MiB ends the cycle
constexpr std::size_t max_head = 8192;      // request line and headers

enum class Outcome {
    more,     // feed more bytes
    done,     // a whole notification: `json()` and `rest()`
    stop,     // the stop request (a line ";")
    invalid,  // read to its end, but without the POST line or the two required headers
    bad_chunk,  // chunk data longer or shorter than announced
    error,    // not readable: bad chunk size, over the limits, bytes after the headers that are no chunk
};

class Reader {
public:
    // Takes the next received bytes; returns the outcome so far. After anything but `more` it takes no more.
    Outcome feed(std::string_view bytes);
    // The JSON text of a notification that is `done`.
    const std::string& json() const { return body_; }
    // Bytes received after the end of the notification (the start of the next one on the connection).
    const std::string& rest() const { return rest_; }
    const std::string& reason() const { return reason_; }
    // Bytes taken so far (the raw text of a notification, for the log).
    const std::string& raw() const { return raw_; }
    // What the reader asks at most for its next receive; never above `max_body` + 64.
    std::size_t want() const;

private:
    Outcome fail(Outcome o, std::string why);
    Outcome step();

    enum class State { head, size, data, data_end, trailer, finished } state_ = State::head;
    std::string buf_;   // unparsed bytes
    std::string raw_;
    std::string body_;
    std::string rest_;
    std::string reason_;
    std::size_t chunk_ = 0;
    bool valid_head_ = false;
    Outcome final_ = Outcome::more;
};

// The checked envelope of a notification text: {"cid": <int>, "adr": <text>, ...}, its top-level members;
// nullopt members when absent or of another type, both when the text is no whole object.
struct Envelope {
    std::optional<long long> cid;
    std::optional<std::string> adr;
};
Envelope envelope_of(std::string_view json);

// The bytes of hexadecimal text (two digits a byte); nullopt for odd length or other characters.
std::optional<std::vector<std::uint8_t>> hex_bytes(std::string_view text);

}  // namespace tv::ifm::notify
