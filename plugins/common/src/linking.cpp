// The two device-code calls of the service client and the simple poll loop
// the stand-alone Meld helper uses. The tray and the helper use the Linker,
// which adds code rotation and back-off on top of these.
#include "kestrune/client.hpp"
#include "kestrune/errors.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace kestrune {

namespace {

constexpr int min_interval = 5;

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

json Kestrune::link_start(const std::string& name) const {
    return _req("POST", "/api/device/start", json{{"name", name}}, {}, false);
}

json Kestrune::link_wait(const json& start, double timeout) const {
    double interval = link_interval(start);
    const double limit =
        std::min(timeout, static_cast<double>(link_seconds(start, "expires_in", 600)));
    const json poll{{"device_code", member_or_null(start, "device_code")}};
    const double began = clock_();
    while (clock_() - began < limit) {
        sleep_(interval);
        try {
            json record = _req("POST", "/api/device/poll", poll, {}, false);
            if (!is_device_record(record)) {
                // Only a usable token links the device; anything else is a failed poll.
                throw DecodeError("the device poll reply has no usable device token");
            }
            store_.save(record);
            log("Kestrune: linked as @" + text_or(record, "login"));
            return record;
        } catch (const ApiError& error) {
            const std::string code = link_error(error.body());
            if (code == "slow_down") {
                interval += 5;
            } else if (code != "authorization_pending") {
                throw;
            }
        }
    }
    throw TimeoutError("link code expired; start again");
}

} // namespace kestrune
