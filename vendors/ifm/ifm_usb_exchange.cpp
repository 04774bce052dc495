#include "vendors/ifm/ifm_usb_exchange.hpp"

#include "common/family/exchange.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>

namespace tv::ifm {

namespace usb_wire {

using family::Deadline;
using family::Verdict;

constexpr long long first_id = 1000000;
constexpr long long last_id = INT_MAX;
std::atomic<long long> next_id{0};

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string_view text_of(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// One frame read off the line: its body, short when the line fell silent before the announced length.
struct Unit {
    Bytes body;
    bool whole = true;
};

struct Link {
    UsbIo& io;
    const Bytes& frame_bytes;
    const UsbPlan& plan;
    UsbEnd& end;
    std::optional<long long> ours;
    std::optional<long long> probe{};  // the probe whose reply has not come
    bool taken_whole = true;
    const Deadline* overall = nullptr;  // of the exchange: the writes wait for the line within it too

    // Whole frames waiting are stale replies; other bytes are noise. True when there was any.
    bool drop_waiting() {
        Bytes waiting = io.waiting();
        ByteSpan rest(waiting);
        while (!rest.empty()) {
            const Cut c = cut(rest);
            if (c.kind == Cut::NeedMore) {
                io.dropped("dropped a part of a reply before a request: %s", rest);
                break;
            }
            io.dropped(c.kind == Cut::Frame ? "dropped a stale reply before a request: %s" : "dropped bytes before a request: %s",
                       rest.first(c.used));
            rest = rest.subspan(c.used);
        }
        return !waiting.empty();
    }

    void drain(const Deadline& until) {
        overall = &until;
        // Input before a request was not asked for: a copy, or a part of an earlier reply, and more may follow.
        if (drop_waiting()) end.unsettled = true;
        if (!end.unsettled) return;
        // The probe's reply comes after every earlier one; the request follows at once, so both are
        // awaited within the request's deadline.
        probe = fresh_client_id();
        const std::string text =
            "{\"code\":\"request\",\"cid\":" + std::to_string(*probe) + ",\"adr\":\"/deviceinfo/serialnumber/getdata\"}";
        io.write(frame(std::string_view(text)), true, until.left());
    }

    void send(long long) {
        io.write(frame_bytes, false, overall ? overall->left() : plan.timeout);
        io.pause();
    }

    // One frame: the header, its empty reads retried, then the body. Nothing: silence throughout.
    std::optional<Unit> receive(double seconds) {
        const Deadline until(seconds);
        const double t0 = now_seconds();
        long long repeats = 0;
        Bytes h;
        for (;;) {
            h = io.read(header_size, std::min(plan.timeout, until.left()));
            if (!h.empty()) break;
            if (++repeats >= plan.retries || until.passed()) return std::nullopt;
        }
        const Header parsed = parse_header(h);
        if (parsed.status != Header::Ok) {
            end.unsettled = true;
            drop_waiting();
            throw BadHeader{std::move(h), parsed.status};
        }
        Unit u;
        u.body = io.read(static_cast<std::size_t>(parsed.length), std::min(plan.timeout, until.left()));
        io.received(now_seconds() - t0, repeats);
        u.whole = u.body.size() == parsed.length;
        if (!u.whole) end.unsettled = true;
        return u;
    }

    Verdict judge(Unit& u) {
        if (u.body.empty()) {
            io.dropped("dropped an empty reply: %s", u.body);
            return Verdict::Dropped;
        }
        // `whole` is read wherever no id leads the reply: the one case that asks for it.
        const ClientId id = client_id_in(text_of(u.body));
        const std::optional<long long> theirs = id.value;
        if (theirs && ours && *theirs == *ours) return Verdict::Reply;
        if (probe) {
            // Every reply before the probe's is stale; a master that writes no id back shows the probe's
            // reply by its order alone: a whole object without one.
            if (theirs == probe || (!theirs && id.whole && !id.named)) {
                probe.reset();
                return Verdict::Dropped;
            }
            io.dropped("dropped a stale reply while settling: %s", u.body);
            return Verdict::Dropped;
        }
        // A request that names no id, or a master that writes none back: the reply in order is taken.
        if (!ours || !theirs) return Verdict::Reply;
        io.dropped("dropped a reply to another request: %s", u.body);
        return Verdict::Dropped;
    }

    Bytes reply(Unit& u) {
        taken_whole = u.whole;
        return std::move(u.body);
    }
};

}  // namespace usb_wire

long long fresh_client_id() {
    using namespace usb_wire;
    const long long n = next_id.fetch_add(1, std::memory_order_relaxed);
    return first_id + n % (last_id - first_id);
}

UsbEnd usb_exchange(UsbIo& io, std::string_view request, const UsbPlan& plan, bool unsettled) {
    using namespace usb_wire;
    UsbEnd end;
    end.unsettled = unsettled;
    std::optional<long long> ours;
    const ClientId named = client_id_in(request);
    Bytes framed;
    if (named.integer) {
        ours = fresh_client_id();
        end.client_id = *ours;
        framed = frame(std::string_view(with_client_id(request, *ours, named)));
    } else {
        framed = frame(request);
    }
    const double timeout = std::max(0.0, plan.timeout);
    family::ExchangePlan p;
    p.attempts = 1;
    p.attempt_seconds = timeout * static_cast<double>(std::max(1LL, plan.retries)) + std::max(0.0, plan.pause);
    Link link{io, framed, plan, end, ours};
    auto done = family::run_exchange(link, p);
    if (!done.reply) {
        end.unsettled = true;
        return end;
    }
    end.reply = std::move(*done.reply);
    // A reply cut short may be followed by its rest.
    end.unsettled = !link.taken_whole;
    // Input read with the reply and behind it was not asked for: a copy, or the start of more. What comes
    // later is found before the next request.
    Bytes extra = io.kept();
    if (!extra.empty()) {
        io.dropped("dropped input behind a reply: %s", extra);
        end.unsettled = true;
    }
    return end;
}

}  // namespace tv::ifm
