#include "vendors/ifm/ifm_ip_notify.hpp"

#include "vendors/ifm/ifm_codec.hpp"

#include <algorithm>

namespace tv::ifm::notify {

namespace {

// The line of `text` that starts at `at`, without its CR LF; npos end when no CR LF follows.
std::size_t line_end(const std::string& text, std::size_t at) { return text.find("\r\n", at); }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Outcome Reader::fail(Outcome o, std::string why) {
    reason_ = std::move(why);
    state_ = State::finished;
    final_ = o;
    return o;
}

std::size_t Reader::want() const {
    switch (state_) {
    case State::data: return std::min<std::size_t>(chunk_ - std::min(chunk_, buf_.size()), max_body) + 16;
    case State::size:
    case State::data_end:
    case State::trailer: return 32;
    default: return 160;
    }
}

Outcome Reader::feed(std::string_view bytes) {
    if (state_ == State::finished) return final_;
    if (raw_.size() + bytes.size() > max_head + max_body + 1024)
        return fail(Outcome::error, "notification longer than 1 MiB");
    raw_.append(bytes);
    buf_.append(bytes);
    return step();
}

Outcome Reader::step() {
    for (;;) {
        switch (state_) {
        case State::head: {
            // A stop request is a line ";" among the first lines.
            for (std::size_t at = 0;;) {
                const std::size_t end = line_end(buf_, at);
                const std::string_view line(buf_.data() + at, (end == std::string::npos ? buf_.size() : end) - at);
                if (line == ";" && (end != std::string::npos || at + 1 == buf_.size())) return fail(Outcome::stop, "stop");
                if (end == std::string::npos) break;
                at = end + 2;
            }
            const std::size_t end = buf_.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (buf_.size() > max_head) return fail(Outcome::error, "request head longer than 8 KiB");
                return Outcome::more;
            }
            bool post = false, json = false, chunked = false;
            for (std::size_t at = 0; at < end + 2;) {
                const std::size_t e = line_end(buf_, at);
                const std::string_view line(buf_.data() + at, e - at);
                if (!post && line.substr(0, 5) == "POST ") post = true;
                else if (post && line == "Content-Type: application/json") json = true;
                else if (post && line == "Transfer-Encoding: chunked") chunked = true;
                at = e + 2;
            }
            valid_head_ = post && json && chunked;
            buf_.erase(0, end + 4);
            state_ = State::size;
            break;
        }
        case State::size: {
            const std::size_t end = line_end(buf_, 0);
            if (end == std::string::npos) {
                if (buf_.size() > 16) return fail(Outcome::error, "invalid chunk size line");
                return Outcome::more;
            }
            if (end == 0 || end > 8) return fail(Outcome::error, "invalid chunk size line");
            std::size_t n = 0;
            for (std::size_t i = 0; i < end; ++i) {
                const int d = hex_digit(buf_[i]);
                if (d < 0) return fail(Outcome::error, "invalid chunk size: " + buf_.substr(0, end));
                n = n * 16 + static_cast<std::size_t>(d);
            }
            if (n > max_body || body_.size() + n > max_body)
                return fail(Outcome::error, "notification longer than 1 MiB");
            buf_.erase(0, end + 2);
            chunk_ = n;
            state_ = n == 0 ? State::trailer : State::data;
            break;
        }
        case State::data: {
            if (buf_.size() < chunk_) return Outcome::more;
            body_.append(buf_, 0, chunk_);
            buf_.erase(0, chunk_);
            state_ = State::data_end;
            break;
        }
        case State::data_end: {
            if (buf_.size() < 2) {
                if (!buf_.empty() && buf_[0] != '\r')
                    return fail(Outcome::bad_chunk, "invalid chunk length (expected: " + std::to_string(chunk_) + ")");
                return Outcome::more;
            }
            if (buf_.compare(0, 2, "\r\n") != 0)
                return fail(Outcome::bad_chunk, "invalid chunk length (expected: " + std::to_string(chunk_) + ")");
            buf_.erase(0, 2);
            state_ = State::size;
            break;
        }
        case State::trailer: {
            // Trailer lines up to the empty line that ends the body.
            const std::size_t end = line_end(buf_, 0);
            if (end == std::string::npos) {
                if (buf_.size() > max_head) return fail(Outcome::error, "trailer longer than 8 KiB");
                return Outcome::more;
            }
            buf_.erase(0, end + 2);
            if (end != 0) break;
            rest_ = std::move(buf_);
            buf_.clear();
            raw_.resize(raw_.size() - rest_.size());
            state_ = State::finished;
            final_ = valid_head_ ? Outcome::done : Outcome::invalid;
            if (!valid_head_) reason_ = "missing POST line or required headers";
            return final_;
        }
        case State::finished: return final_;
        }
    }
}

Envelope envelope_of(std::string_view json) {
    Envelope env;
    const bool whole = json_members(json, [&](const JsonMember& m) {
        if (m.key == "adr") env.adr = json_string(json.substr(m.first, m.last - m.first));
    });
    if (!whole) return Envelope{};
    env.cid = client_id(json);
    return env;
}

std::optional<std::vector<std::uint8_t>> hex_bytes(std::string_view text) {
    if (text.size() % 2) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

}  // namespace tv::ifm::notify
