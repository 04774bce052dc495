#include "vendors/ifm/ifm_ip_notify.hpp"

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

namespace {

struct Scan {
    std::string_view s;
    std::size_t i = 0;
    bool ok = true;

    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    }
    bool eat(char c) {
        ws();
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    // A JSON string at i; its text with the simple escapes resolved (\u kept as is).
    std::optional<std::string> string() {
        ws();
        if (i >= s.size() || s[i] != '"') return std::nullopt;
        std::string out;
        for (++i; i < s.size(); ++i) {
            const char c = s[i];
            if (c == '"') {
                ++i;
                return out;
            }
            if (c == '\\') {
                if (++i >= s.size()) return std::nullopt;
                const char e = s[i];
                switch (e) {
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'u': out += "\\u"; break;
                default: out += e;
                }
                continue;
            }
            out += c;
        }
        return std::nullopt;
    }
    // Skips one value; false when it is not well formed.
    bool skip(int depth = 0) {
        if (depth > 64) return false;
        ws();
        if (i >= s.size()) return false;
        const char c = s[i];
        if (c == '"') return string().has_value();
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++i;
            if (eat(close)) return true;
            for (;;) {
                if (c == '{') {
                    if (!string() || !eat(':')) return false;
                }
                if (!skip(depth + 1)) return false;
                if (eat(close)) return true;
                if (!eat(',')) return false;
            }
        }
        const std::size_t start = i;
        while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\r' &&
               s[i] != '\n' && s[i] != '\t')
            ++i;
        return i > start;
    }
};

}  // namespace

Envelope envelope_of(std::string_view json) {
    Envelope env;
    Scan sc{json};
    if (!sc.eat('{')) return env;
    if (sc.eat('}')) return env;
    for (;;) {
        auto key = sc.string();
        if (!key || !sc.eat(':')) return Envelope{};
        sc.ws();
        const std::size_t start = sc.i;
        if (*key == "adr" && sc.i < json.size() && json[sc.i] == '"') {
            auto v = sc.string();
            if (!v) return Envelope{};
            env.adr = *v;
        } else {
            if (!sc.skip()) return Envelope{};
            if (*key == "cid") {
                const std::string_view num = json.substr(start, sc.i - start);
                long long v = 0;
                bool digits = !num.empty() && num.size() <= 18;
                std::size_t k = 0;
                const bool neg = digits && num[0] == '-';
                if (neg) k = 1;
                if (k >= num.size()) digits = false;
                for (; digits && k < num.size(); ++k) {
                    if (num[k] < '0' || num[k] > '9') digits = false;
                    else v = v * 10 + (num[k] - '0');
                }
                env.cid = digits ? std::optional<long long>(neg ? -v : v) : std::nullopt;
            }
        }
        if (sc.eat('}')) return env;
        if (!sc.eat(',')) return Envelope{};
    }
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
