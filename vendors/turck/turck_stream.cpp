#include "vendors/turck/turck_stream.hpp"

#include "common/family/exchange.hpp"

#include <algorithm>

namespace tv::turck {

void FrameCutter::add(const uint8_t* data, std::size_t n) {
    // What is cut already goes once it is at least half the buffer: each byte is moved a bounded number of times.
    if (head_ && head_ * 2 >= buf_.size()) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    buf_.insert(buf_.end(), data, data + n);
}

void FrameCutter::clear() {
    dropped += buf_.size() - head_;
    buf_.clear();
    head_ = 0;
}

std::optional<FrameCutter::Frame> FrameCutter::next() {
    for (;;) {
        const ByteSpan r = rest();
        if (r.empty()) return std::nullopt;
        const auto n = frame_length(r);
        if (!n) {
            // No frame starts here: on to the next start byte.
            const auto from = buf_.begin() + static_cast<std::ptrdiff_t>(head_) + 1;
            const std::size_t to = static_cast<std::size_t>(std::find(from, buf_.end(), START) - buf_.begin());
            dropped += to - head_;
            head_ = to;
            continue;
        }
        if (*n == 0 || r.size() < *n) return std::nullopt;
        const std::size_t body = *n - 2;
        const bool intact = crc(r.first(body)) == static_cast<uint16_t>(r[body] | (r[body + 1] << 8));
        if (intact && head_ == 0 && *n == buf_.size()) {
            // Mostly the one frame read: it takes the buffer.
            Frame f{std::move(buf_)};
            buf_.clear();
            return f;
        }
        Frame f{Bytes(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(*n))};
        f.intact = intact;
        if (f.intact) {
            head_ += *n;
        } else {
            ++head_;
            ++dropped;
        }
        return f;
    }
}

const Bytes& settle_request() {
    static const Bytes r = request(MAC_INDEX, {}, 0, {});
    return r;
}

namespace {

using family::Deadline;
using family::Verdict;
using Frame = FrameCutter::Frame;

// The settles owed that a link keeps count of: beyond them the oldest are taken as lost.
constexpr unsigned MAX_OWED = 32;

// The cutter gives whole frames whose length fits their length field, and checked their CRC.
bool fits(const Frame& f, uint8_t code, uint8_t kind) { return f.intact && f.bytes[1] == code && f.bytes[2] == kind; }

bool settles(const Frame& f) { return fits(f, MAC_INDEX, INDEX_REPLY); }

struct Link {
    Stream& io;
    ByteSpan request;
    uint8_t code, kind;
    StreamEnd& end;
    SettleLog& log;
    FrameCutter cut{};
    Bytes candidate{};  // the last frame that did not fit

    struct Unsettled {};

    // The request is an index request like the settles: its reply is one of theirs.
    bool like_settle() const { return code == MAC_INDEX && kind == INDEX_REPLY; }

    // The next whole frame within the seconds `left()` gives (one reading of the clock per wait).
    template <class Left>
    std::optional<Frame> next_frame_within(Left&& left) {
        uint8_t buf[4096];
        for (;;) {
            if (auto f = cut.next()) return f;
            const double seconds = left();
            if (seconds <= 0.0) return std::nullopt;
            const std::size_t n = io.read(buf, sizeof buf, seconds);
            cut.add(buf, n);
        }
    }

    std::optional<Frame> next_frame(const Deadline& until) {
        return next_frame_within([&] { return until.left(); });
    }

    // A settling reply came: the oldest owed settle's. True when that one was written after the last request.
    bool settled_by_reply() {
        if (log.old) {
            --log.old;
            return false;
        }
        if (log.fresh) {
            --log.fresh;
            return true;
        }
        return false;  // one more than were written: it shows nothing
    }

    // Drops the whole frames that wait in the cutter, counting the settling replies among them.
    void drop_frames() {
        while (auto f = cut.next()) {
            if (settles(*f) && settled_by_reply()) log.unsettled = false;
            if (f->intact) end.dropped += f->bytes.size();
        }
    }

    void write_settle() {
        io.write(settle_request());
        ++log.fresh;
    }

    // Settles owed from before the last request make a reply count as theirs, and any of them may never be
    // answered (its reply lost or cut), nor may those written in earlier rounds: so this round writes more
    // settles than are owed from before, and a reply of its own comes all the same.
    void cover(unsigned& written) {
        while (written <= log.old && written < MAX_OWED) {
            write_settle();
            ++written;
        }
    }

    void settle(const Deadline& overall) {
        log.old = std::min(log.old, MAX_OWED - 1);
        log.fresh = std::min(log.fresh, MAX_OWED);
        unsigned written = 0;
        cover(written);
        while (auto f = next_frame(overall)) {
            if (settles(*f)) {
                if (settled_by_reply()) {
                    log.unsettled = false;
                    return;
                }
                cover(written);
            } else if (f->intact) {
                end.dropped += f->bytes.size();
            }
        }
        throw Unsettled{};
    }

    void drain(const Deadline& overall) {
        uint8_t buf[4096];
        // Frame by frame, so that a peer that keeps sending fills no memory; within the deadline.
        while (const std::size_t n = io.read(buf, sizeof buf, 0)) {
            cut.add(buf, n);
            drop_frames();
            if (overall.passed()) break;
        }
        cut.clear();
        if (log.unsettled) settle(overall);
    }

    void send(long long) {
        log.old = std::min(log.old + log.fresh + (like_settle() ? 1u : 0u), MAX_OWED - 1);
        log.fresh = 0;
        io.write(request);
    }

    std::optional<Frame> receive(double seconds) { return next_frame(Deadline(seconds)); }

    // The request and the wait for its reply, whose time starts once it is written.
    template <class Left>
    std::optional<Frame> send_receive(long long attempt, Left&& reply_left) {
        send(attempt);
        return next_frame_within(reply_left);
    }

    Verdict judge(Frame& f) {
        if (like_settle() && settles(f)) {
            if (log.old) --log.old;
            return Verdict::Reply;
        }
        if (fits(f, code, kind)) return Verdict::Reply;
        if (settles(f)) {
            settled_by_reply();
        } else {
            candidate = f.bytes;
        }
        if (f.intact) end.dropped += f.bytes.size();
        return Verdict::Dropped;
    }

    Bytes reply(Frame& f) { return std::move(f.bytes); }
};

}  // namespace

StreamEnd stream_exchange(Stream& io, ByteSpan frame, uint8_t code, uint8_t kind, SettleLog& log, double seconds) {
    StreamEnd end;
    Link link{io, frame, code, kind, end, log};
    family::ExchangePlan plan;
    plan.attempts = 1;
    plan.attempt_seconds = std::max(0.0, seconds);
    try {
        auto done = family::run_exchange(link, plan);
        if (done.reply) {
            end.end = StreamEndKind::Reply;
            end.reply = std::move(*done.reply);
            link.drop_frames();
            log.unsettled = false;
        } else {
            end.end = StreamEndKind::Timeout;
            // A reply cut short is judged by the reply checks; else the last frame that did not fit.
            const ByteSpan rest = link.cut.rest();
            end.reply = rest.empty() ? std::move(link.candidate) : Bytes(rest.begin(), rest.end());
            log.unsettled = true;
        }
    } catch (const Link::Unsettled&) {
        end.end = StreamEndKind::Timeout;
        end.reply.clear();
        log.unsettled = true;
    } catch (const PeerClosed&) {
        end.end = StreamEndKind::Closed;
        end.reply.clear();
        log.unsettled = true;
    } catch (...) {
        log.unsettled = true;
        throw;
    }
    end.dropped += link.cut.dropped;
    return end;
}

}  // namespace tv::turck
