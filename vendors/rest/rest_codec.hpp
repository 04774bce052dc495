// The plain parts of the REST request core: the mapping of error replies onto exceptions, the scan of the
// error section of the packaged API description, the display form of member names and the search for new
// gateway log entries. No Python types.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tv::rest {

// What the request core read of a decoded error reply. Texts are the values' text forms ("None" when
// absent).
struct ErrorFacts {
    enum class Code { Absent, Zero, Integer, Other };
    Code code_kind = Code::Absent;
    long long code = 0;
    std::string code_text;  // the text form of "code"
    std::string text = "None";
    bool iolink = false;  // "iolinkError" present, non-empty, with an integer "code"
    long long iolink_code = 0;
    bool iolink_has_text = false;
    std::string iolink_text;
};

enum class ErrorKind { None, IoLinkText, IoLinkCode, PermissionDenied, Request };

struct MappedError {
    ErrorKind kind = ErrorKind::None;
    std::string message;  // empty for IoLinkCode: the device description words it
    long long code = 0;
};

// The exception an error reply maps onto; kind None when the reply is no error reply.
MappedError map_error(const ErrorFacts& facts, const std::string& address);

// One entry of the error section: the code as written, its message and description.
struct ErrorEntry {
    std::string code, message, description;
};

// The description's error entries, in file order (a later equal code comes again; the caller keeps the
// last). `lines` are the description's lines as given.
std::vector<ErrorEntry> scan_error_section(const std::vector<std::string>& lines);

// A description given as one text, cut into its lines.
std::vector<std::string> split_lines(const std::string& text);

// Python's str.strip() for the whitespace of one line (ASCII and the separators \x1c-\x1f).
std::string strip_line(const std::string& line);

// The display form of a member name: first character upper-cased, a blank between any character and an
// upper-case ASCII letter after it (left to right, no overlap); then "Firmware Revision" and "Vendor Id"
// mapped to "Firmware Version" and "Vendor ID". Over code points.
std::u32string display_key(const std::u32string& name);

// The position of `last` among `entries` (each the canonical text of one log entry), if there.
std::optional<std::size_t> find_entry(const std::vector<std::string>& entries, const std::string& last);

// The next "bottom" of a poll whose reply of `got` entries (asked for `bottom`) did not hold the last seen
// entry: twice as many, up to `limit`; none when the log has ended (fewer entries than asked) or the limit
// was reached.
std::optional<long long> widen_bottom(long long bottom, std::size_t got, long long limit = 100);

}  // namespace tv::rest
