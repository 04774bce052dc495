// Resource paths of the REST master and the tables between the API's configuration texts and the
// driver's port settings. Plain C++ without Python, checked by a seeded ctest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tv::rest {

// A port as a path takes it: a number (counted from 0, written from 1) or the path's own text.
struct PathPort {
    bool is_text = false;
    long long number = 0;
    std::string text;
};

// An optional base path given by the caller.
using Base = std::optional<std::string>;

// A caller's text as one path segment: '/', '?', '#' and '%' percent-encoded, and a segment that is "." or
// ".." written encoded, so that the text can neither leave its place in the path nor end it. Other bytes
// are left to the request layer.
std::string segment(const std::string& text);
// Whether a text is an index a path takes: one or more decimal digits.
bool decimal(const std::string& text);

// Each segment of a caller's base is encoded; its slashes stay.
std::string base_adr(const Base& base);
std::string gateway_adr();
std::string gateway_event_adr();
std::string masters_adr(const Base& base);
// `master` is the master number already written as text.
std::string master_adr(const std::string& master, const Base& base);
std::string port_adr(const PathPort& port, const std::string& master, const Base& base);
std::string ds_adr(const PathPort& port);
std::string devs_adr(const Base& base);
// "master" + master + "port" + (port + 1).
std::string device_alias(const std::string& master, long long port);
std::string dev_adr(const std::string& alias, const Base& base);
// Master numbers, text ports, aliases and indexes are written as segments.
std::string param_adr(const std::string& index, long long subindex);
// The number one higher as text; no overflow at the ends of the range.
std::string plus_one(long long v);

// C/Q modes of the configuration's "mode" (values of the framework's port mode).
enum CqMode : int { CQ_INACTIVE = 0, CQ_SIO_INPUT = 1, CQ_SIO_OUTPUT = 4, CQ_OPERATE = 8 };
struct CqText {
    int mode;
    bool autostart;
};
std::optional<CqText> cq_of_text(const std::string& text);
// The single text of a C/Q mode, or none for OPERATE (manual or autostart) and modes without one.
std::optional<std::string> cq_text(int mode);
bool cq_has_entry(int mode);

// Pin 2 modes of "iqConfiguration" (values of the framework's DI/DO mode).
std::optional<int> dio_of_text(const std::string& text);
std::optional<std::string> dio_text(int mode);

// Backup modes of "validationAndBackup".
std::optional<int> dsmode_of_text(const std::string& text);
std::optional<std::string> dsmode_text(int number);

// The status text of the port status's "statusInfo"; an unknown text comes back unchanged.
std::string status_text(const std::string& status_info);

// Which OPERATE text a configuration takes: manual when any setting asks for it.
struct OperateSettings {
    bool ds_set, insp_set, vid_set, did_set, iol_set, iol_is_11;
};
bool needs_manual(const OperateSettings& s);

}  // namespace tv::rest
