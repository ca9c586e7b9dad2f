/*
 * Lets obs-websocket clients ask for a clip, the module's status or the dock's layout.
 * registerVendor fetches obs-websocket's proc handler, registers the vendor, then registers each
 * request type under the returned handle. Afterwards obs-websocket calls the matching function
 * with a response object to fill in. These functions find the dock through the shared module state
 * and leave work on widgets to queued calls on the UI thread.
 */
#include "module/vendor.hpp"

#include "dock/dock_geometry.hpp"
#include "dock/kestrune_dock.hpp"
#include "hotkey/hotkey_text.hpp"
#include "module/module_log.hpp"
#include "module/module_state.hpp"

#include <QJsonDocument>
#include <QMetaObject>
#include <chrono>
#include <future>
#include <memory>
#include <obs-frontend-api.h>
#include <obs.h>
#include <string>
#include <utility>

namespace kestrune {
namespace {

const char* const vendorName = "Kestrune";

using VendorCallback = void (*)(obs_data_t* request, obs_data_t* response, void* data);

// The record obs-websocket keeps a pointer to for each request type; it must
// outlive the registration, so the records are static.
struct VendorRequest {
    // The callback comes first and its data second, the layout obs-websocket reads through the
    // pointer.
    VendorCallback callback;
    void* data;
};

proc_handler_t* websocketHandler = nullptr;
void* vendorHandle = nullptr;

// obs-websocket's own proc handler, fetched once and kept.
proc_handler_t* websocket() {
    // Only a successful fetch is cached; after a failure the pointer stays null and the next call
    // asks again.
    if (websocketHandler != nullptr) {
        return websocketHandler;
    }
    calldata_t call = {};
    if (!proc_handler_call(obs_get_proc_handler(), "obs_websocket_api_get_ph", &call)) {
        blog(LOG_DEBUG,
             "Unable to fetch obs-websocket proc handler object. obs-websocket not installed?");
    }
    websocketHandler = static_cast<proc_handler_t*>(calldata_ptr(&call, "ph"));
    calldata_free(&call);
    return websocketHandler;
}

// The ok flag says only that a dock was there to queue the clip on; the reply does not wait for
// the clip.
void vendorClipThat(obs_data_t*, obs_data_t* response, void*) {
    const bool docked = moduleState().dockInstance.load() != nullptr;
    if (docked) {
        postToDock("clipThat");
    }
    obs_data_set_bool(response, "ok", docked);
    obs_data_set_bool(response, "replay_buffer_active", obs_frontend_replay_buffer_active());
}

// Without a dock the hotkey text stays empty, even if the hotkey has bindings.
void vendorGetStatus(obs_data_t*, obs_data_t* response, void*) {
    ModuleState& state = moduleState();
    const bool docked = state.dockInstance.load() != nullptr;
    obs_data_set_string(response, "version", KESTRUNE_PRODUCT_VERSION);
    obs_data_set_bool(response, "dock", docked);
    obs_data_set_bool(response, "replay_buffer_active", obs_frontend_replay_buffer_active());
    const QString hotkey = docked ? currentHotkeyText(state.host) : QString();
    obs_data_set_string(response, "hotkey", hotkey.toUtf8().constData());
}

// The widgets live on OBS's UI thread: the report is made there, and this
// (websocket) thread waits for it a bounded time, so a busy or closing UI
// never holds the request, nor the request the UI.
constexpr std::chrono::seconds layoutWait{2};

void vendorGetDockLayout(obs_data_t*, obs_data_t* response, void*) {
    KestruneDock* dock = moduleState().dockInstance.load();
    if (dock == nullptr) {
        obs_data_set_bool(response, "ok", false);
        return;
    }
    // Shared by this function and the queued call, so a report made after the wait has run out
    // still has a live promise to write to. If the dock is destroyed first, Qt drops the call and
    // the wait simply runs out.
    auto report = std::make_shared<std::promise<std::string>>();
    std::future<std::string> answer = report->get_future();
    (void)QMetaObject::invokeMethod(
        dock,
        [dock, report] {
            report->set_value(QJsonDocument(kestrune::dockGeometry(*dock))
                                  .toJson(QJsonDocument::Compact)
                                  .toStdString());
        },
        Qt::QueuedConnection);
    if (answer.wait_for(layoutWait) != std::future_status::ready) {
        obs_data_set_bool(response, "ok", false);
        return;
    }
    obs_data_set_bool(response, "ok", true);
    // The string from answer.get() is a temporary that lives until this call ends, and libobs
    // copies the text.
    obs_data_set_string(response, "layout", answer.get().c_str());
}

// Whether obs-websocket took the request type. A refused one changes
// nothing else: the others may still work.
bool registerRequest(const char* type, const VendorRequest* request) {
    calldata_t call = {};
    calldata_set_string(&call, "type", type);
    calldata_set_ptr(&call, "callback", const_cast<VendorRequest*>(request));
    proc_handler_t* handler = websocket();
    calldata_set_ptr(&call, "vendor", vendorHandle);
    // Checked in order: a handler exists, the procedure could be called, and obs-websocket set
    // success. A procedure that runs can still refuse the request type.
    const bool registered = handler != nullptr &&
                            proc_handler_call(handler, "vendor_request_register", &call) &&
                            calldata_bool(&call, "success");
    calldata_free(&call);
    return registered;
}

} // namespace

// Runs from obs_module_post_load, when the other modules are loaded, so obs-websocket can be found
// whatever the load order.
void registerVendor() {
    proc_handler_t* handler = websocket();
    if (handler == nullptr) {
        vendorHandle = nullptr;
        moduleLog(LOG_INFO, "obs-websocket not available; vendor requests disabled");
        return;
    }
    calldata_t call = {};
    calldata_set_string(&call, "name", vendorName);
    proc_handler_call(handler, "vendor_register", &call);
    // Null when the procedure was missing or gave no vendor, so the one test below covers both
    // failures.
    vendorHandle = calldata_ptr(&call, "vendor");
    calldata_free(&call);
    if (vendorHandle == nullptr) {
        moduleLog(LOG_INFO, "obs-websocket not available; vendor requests disabled");
        return;
    }
    static const VendorRequest clipThat{vendorClipThat, nullptr};
    static const VendorRequest getStatus{vendorGetStatus, nullptr};
    static const VendorRequest getDockLayout{vendorGetDockLayout, nullptr};
    const std::pair<const char*, const VendorRequest*> requests[] = {
        {"ClipThat", &clipThat}, {"GetStatus", &getStatus}, {"GetDockLayout", &getDockLayout}};
    std::string registered;
    std::string refused;
    for (const auto& [type, request] : requests) {
        std::string& list = registerRequest(type, request) ? registered : refused;
        // An empty list gets no separator: "ClipThat" first, then "ClipThat, GetStatus".
        list += (list.empty() ? "" : ", ") + std::string(type);
    }
    if (registered.empty()) {
        moduleLog(LOG_WARNING,
                  "obs-websocket refused the vendor requests of \"Kestrune\" (%s); vendor "
                  "requests disabled",
                  refused.c_str());
        return;
    }
    // If only GetDockLayout is refused, the line ends in "registered (ClipThat, GetStatus);
    // refused: GetDockLayout".
    moduleLog(LOG_INFO, "obs-websocket vendor \"Kestrune\" registered (%s)%s%s", registered.c_str(),
              refused.empty() ? "" : "; refused: ", refused.c_str());
}

} // namespace kestrune
