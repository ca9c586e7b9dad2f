// The parts of the running service that request handlers share.
#pragma once

#include "options.hpp"
#include "store.hpp"
#include "traffic.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <httplib.h>
#include <mutex>
#include <string>

namespace refsvc {

class Processor;

// Lets waits inside handlers (injected delays and stalls) end as soon as the service stops.
class StopSignal {
  public:
    void raise() {
        std::lock_guard lock(mutex_);
        raised_ = true;
        cv_.notify_all();
    }
    bool raised() const {
        std::lock_guard lock(mutex_);
        return raised_;
    }
    // Ends the waits going on now without stopping the service (a reset).
    void interrupt() {
        std::lock_guard lock(mutex_);
        ++interrupts_;
        cv_.notify_all();
    }
    // False when it was cut short by the stop or an interrupt.
    bool sleep_for(std::chrono::milliseconds d) {
        std::unique_lock lock(mutex_);
        const std::uint64_t seen = interrupts_;
        return !cv_.wait_for(lock, d, [&] { return raised_ || interrupts_ != seen; });
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool raised_ = false;
    std::uint64_t interrupts_ = 0;
};

struct Service {
    Settings& settings;
    ServiceClock& clock;
    Store& store;
    Traffic& traffic;
    Processor& processor;
    StopSignal& stop;
    std::filesystem::path data_dir;
    std::string base_url; // the listening address, e.g. http://127.0.0.1:8080
};

void add_device_routes(httplib::Server& srv, Service& svc);
void add_account_routes(httplib::Server& srv, Service& svc);
void add_clip_routes(httplib::Server& srv, Service& svc);
void add_desktop_routes(httplib::Server& srv, Service& svc);
void add_preview_routes(httplib::Server& srv, Service& svc);
void add_admin_routes(httplib::Server& srv, Service& svc);
void add_page_routes(httplib::Server& srv, Service& svc);

// Answers early for an upload that headers alone already refuse (used for Expect: 100-continue).
// Gives 0 when the body may come.
int refuse_upload_early(Service& svc, const httplib::Request& req, httplib::Response& res);

} // namespace refsvc
