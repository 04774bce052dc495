/*
 * Translates between the driver's values and the texts of the REST interface, without touching
 * Python objects. The path functions build on one another, from the base address to masters, ports
 * and devices, and text parts given by the caller pass through segment on the way. Ports count
 * from zero in the driver and from one in the path. The lookups between modes and texts return
 * nullopt for an unknown value and leave the reaction to the caller.
 */
#include "vendors/rest/rest_master_codec.hpp"

#include <array>
#include <climits>
#include <utility>

namespace tv::rest {

namespace codec_tables {

constexpr const char* kBase = "/iolink/v1/";

// Held as pairs because the numbers are not consecutive, so a position could not serve as the
// mode.
constexpr std::array<std::pair<int, const char*>, 3> kDio{{{255, "NOT_SUPPORTED"}, {1, "DIGITAL_INPUT"}, {2, "DIGITAL_OUTPUT"}}};

// The position is the number, so the order must not change.
constexpr std::array<const char*, 5> kDs{"NO_DEVICE_CHECK", "TYPE_COMPATIBLE_DEVICE_V1.0", "TYPE_COMPATIBLE_DEVICE_V1.1",
                                         "TYPE_COMPATIBLE_DEVICE_V1.1_BACKUP_AND_RESTORE",
                                         "TYPE_COMPATIBLE_DEVICE_V1.1_RESTORE"};

}  // namespace codec_tables

using namespace codec_tables;

std::string plus_one(long long v) {
    // Adding one to the largest value would overflow, which is undefined for signed integers, so
    // its successor is written out.
    if (v == LLONG_MAX) return "9223372036854775808";
    return std::to_string(v + 1);
}

std::string segment(const std::string& text) {
    // Left as they are, these two would read as steps within the path instead of as names.
    if (text == ".") return "%2E";
    if (text == "..") return "%2E%2E";
    std::string s;
    s.reserve(text.size());
    // Takes raw text: "a/b" becomes "a%2Fb", but text that is already escaped is escaped again, so
    // "a%2Fb" becomes "a%252Fb". Other characters, spaces included, stay as they are.
    for (char c : text) {
        switch (c) {
            case '/': s += "%2F"; break;
            case '?': s += "%3F"; break;
            case '#': s += "%23"; break;
            case '%': s += "%25"; break;
            default: s += c;
        }
    }
    return s;
}

// Empty text is no number, and signs or spaces are refused.
bool decimal(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string base_adr(const Base& base) {
    if (!base) return kBase;
    std::string b;
    // The base is cut at its slashes and each piece is escaped by itself, because segment would
    // turn the slashes into "%2F". "api/v2" becomes "/api/v2/".
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = base->find('/', start);
        b += segment(base->substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        b += '/';
        start = slash + 1;
    }
    // Callers append directly to the result, so it has to begin and end with a slash; an empty
    // base becomes a single "/".
    if (b.empty() || b.front() != '/') b.insert(b.begin(), '/');
    if (b.back() != '/') b.push_back('/');
    return b;
}

std::string gateway_adr() { return base_adr(std::nullopt) + "gateway/"; }
std::string gateway_event_adr() { return gateway_adr() + "events"; }
std::string masters_adr(const Base& base) { return base_adr(base) + "masters"; }
std::string master_adr(const std::string& master, const Base& base) {
    return masters_adr(base) + "/" + segment(master) + "/";
}

// With the default base and master "1", number 0 gives "/iolink/v1/masters/1/ports/1/".
std::string port_adr(const PathPort& port, const std::string& master, const Base& base) {
    return master_adr(master, base) + "ports/" + (port.is_text ? segment(port.text) : plus_one(port.number)) + "/";
}

std::string ds_adr(const PathPort& port) { return port_adr(port, "1", std::nullopt) + "datastorage"; }
std::string devs_adr(const Base& base) { return base_adr(base) + "devices/"; }
// Only the port is raised by one: master "1" with port 0 is "master1port1".
std::string device_alias(const std::string& master, long long port) { return "master" + master + "port" + plus_one(port); }
std::string dev_adr(const std::string& alias, const Base& base) { return devs_adr(base) + segment(alias) + "/"; }

// Relative, to be put behind a device address. Index "24" with subindex 2 gives
// "parameters/24/subindices/2/value"; a subindex of 0 or below gives "parameters/24/value", the
// index as a whole.
std::string param_adr(const std::string& index, long long subindex) {
    std::string p = "parameters/" + segment(index);
    if (subindex > 0) p += "/subindices/" + std::to_string(subindex);
    return p + "/value";
}

// Two texts lead to CQ_OPERATE, and the flag, true for IOLINK_AUTOSTART, keeps them apart.
std::optional<CqText> cq_of_text(const std::string& text) {
    if (text == "DEACTIVATED") return CqText{CQ_INACTIVE, false};
    if (text == "DIGITAL_INPUT") return CqText{CQ_SIO_INPUT, false};
    if (text == "DIGITAL_OUTPUT") return CqText{CQ_SIO_OUTPUT, false};
    if (text == "IOLINK_MANUAL") return CqText{CQ_OPERATE, false};
    if (text == "IOLINK_AUTOSTART") return CqText{CQ_OPERATE, true};
    return std::nullopt;
}

// CQ_OPERATE gives nullopt because it has no single text; cq_has_entry tells it from a mode that
// is unknown.
std::optional<std::string> cq_text(int mode) {
    switch (mode) {
        case CQ_INACTIVE: return "DEACTIVATED";
        case CQ_SIO_INPUT: return "DIGITAL_INPUT";
        case CQ_SIO_OUTPUT: return "DIGITAL_OUTPUT";
        default: return std::nullopt;
    }
}

bool cq_has_entry(int mode) { return mode == CQ_OPERATE || cq_text(mode).has_value(); }

std::optional<int> dio_of_text(const std::string& text) {
    for (const auto& [mode, t] : kDio)
        if (text == t) return mode;
    return std::nullopt;
}

std::optional<std::string> dio_text(int mode) {
    for (const auto& [m, t] : kDio)
        if (m == mode) return std::string(t);
    return std::nullopt;
}

std::optional<int> dsmode_of_text(const std::string& text) {
    for (std::size_t i = 0; i < kDs.size(); ++i)
        if (text == kDs[i]) return static_cast<int>(i);
    return std::nullopt;
}

std::optional<std::string> dsmode_text(int number) {
    // The range is checked while the number is still signed, as a negative one would become a huge
    // index after the cast.
    if (number < 0 || number >= static_cast<int>(kDs.size())) return std::nullopt;
    return std::string(kDs[static_cast<std::size_t>(number)]);
}

// A status without a translation is returned unchanged.
std::string status_text(const std::string& status_info) {
    if (status_info == "DEVICE_ONLINE") return "ok";
    if (status_info == "NOT_AVAILABLE") return "not connected";
    if (status_info == "COMMUNICATION_LOST") return "error";
    return status_info;
}

// The iol setting alone does not call for manual mode when iol_is_11 holds; any of the other four
// does, whatever the iol setting.
bool needs_manual(const OperateSettings& s) {
    return s.ds_set || s.insp_set || s.vid_set || s.did_set || (s.iol_set && !s.iol_is_11);
}

}  // namespace tv::rest
