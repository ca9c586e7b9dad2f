// The device-code flow's rules: reading a start reply, and the one loop that
// polls a code until it is approved. The tray and the helper reach it through
// the Linker, which adds code rotation on top; the Meld helper through link_wait.
#include "kestrune/client.hpp"
#include "kestrune/errors.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace kestrune {

namespace {

constexpr int min_interval = 5;
constexpr int longest_pause = 60;
// A code whose reply names no lifetime lives this long.
constexpr int default_expiry = 900;
// Polling stops this many seconds before the code's stated lifetime ends, so
// the last poll never races the service's own expiry.
constexpr int expiry_margin = 5;

} // namespace

std::string Kestrune::link_error(const json& body) {
    return text_or(body, "error");
}

int Kestrune::link_seconds(const json& start, const char* key, int fallback) {
    if (!start.is_object()) {
        return fallback;
    }
    const auto it = start.find(key);
    if (it == start.end()) {
        return fallback;
    }
    if (it->is_number_integer()) {
        const auto value = it->get<std::int64_t>();
        return static_cast<int>(std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(),
                                                         std::numeric_limits<int>::max()));
    }
    if (it->is_number_float()) {
        const double value = std::trunc(it->get<double>());
        if (std::isfinite(value) && std::abs(value) < 1e9) {
            return static_cast<int>(value);
        }
        return fallback;
    }
    // A service that sends the number as text ("10") is read the same way.
    if (it->is_string()) {
        const auto& text = it->get_ref<const std::string&>();
        int value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc() && end == text.data() + text.size()) {
            return value;
        }
    }
    return fallback;
}

int Kestrune::link_interval(const json& start) {
    return std::max(min_interval, link_seconds(start, "interval", min_interval));
}

std::optional<DeviceRecord> Kestrune::link_poll(const json& start, const SleepFn& sleep,
                                                const ClockFn& clock,
                                                const std::function<bool()>& stop) const {
    const auto stopped = [&stop] { return stop && stop(); };
    const int base = link_interval(start);
    int interval = base;
    const double deadline =
        clock() + link_seconds(start, "expires_in", default_expiry) - expiry_margin;
    const json device_code = member_or_null(start, "device_code");
    while (!stopped() && clock() < deadline) {
        sleep(interval);
        if (stopped()) {
            break;
        }
        json record;
        try {
            record = _poll_device(device_code);
        } catch (const TransportError&) {
            // The service may be back by the next poll; ask less often meanwhile.
            interval = std::min(longest_pause, interval * 2);
            continue;
        } catch (const ApiError& refusal) {
            const std::string error = link_error(refusal.body());
            if (error == "authorization_pending") {
                interval = base;
                continue;
            }
            if (error == "slow_down") {
                interval = std::min(longest_pause, interval + 5);
                continue;
            }
            if (error == "expired_token" || error == "access_denied") {
                throw;
            }
            if (refusal.status() >= 500 || refusal.status() == 429) {
                // The service is busy or briefly broken, not saying no.
                interval = std::min(longest_pause, interval * 2);
                continue;
            }
            throw; // a refusal no later poll of this code can change
        }
        if (!is_device_record(record)) {
            // {}, null, a list or a token that is no header value: not linked.
            throw DecodeError("the device poll reply has no usable device token");
        }
        return record;
    }
    return std::nullopt;
}

json Kestrune::link_wait(const json& start, double timeout) const {
    const double began = clock_();
    const std::optional<DeviceRecord> record =
        link_poll(start, sleep_, clock_, [&] { return clock_() - began >= timeout; });
    if (!record) {
        throw TimeoutError("link code expired; start again");
    }
    store_.save(*record);
    log("Kestrune: linked as @" + text_or(*record, "login"));
    return *record;
}

} // namespace kestrune
