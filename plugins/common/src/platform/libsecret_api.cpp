#include "platform/libsecret_api.hpp"

#include "kestrune/platform/shared_library.hpp"

namespace kestrune::platform::libsecret {
namespace {

bool load(Api& api) {
    // GLib's functions are found through libsecret, which depends on them.
    // Its dependencies' own functions are bound at their first call: most of
    // GIO is never called here.
    static const SharedLibrary library("libsecret-1.so.0", SharedLibrary::Binding::at_first_call);
    return library.resolve("secret_service_get", api.service_get) &&
           library.resolve("secret_service_get_finish", api.service_get_finish) &&
           library.resolve("secret_service_lookup", api.service_lookup) &&
           library.resolve("secret_service_lookup_finish", api.service_lookup_finish) &&
           library.resolve("secret_service_store", api.service_store) &&
           library.resolve("secret_service_store_finish", api.service_store_finish) &&
           library.resolve("secret_attributes_build", api.attributes_build) &&
           library.resolve("secret_value_new", api.value_new) &&
           library.resolve("secret_value_get", api.value_get) &&
           library.resolve("secret_value_unref", api.value_unref) &&
           library.resolve("g_bus_get", api.bus_get) &&
           library.resolve("g_bus_get_finish", api.bus_get_finish) &&
           library.resolve("g_dbus_connection_set_exit_on_close",
                           api.connection_set_exit_on_close) &&
           library.resolve("g_main_context_new", api.main_context_new) &&
           library.resolve("g_main_context_unref", api.main_context_unref) &&
           library.resolve("g_main_context_push_thread_default",
                           api.main_context_push_thread_default) &&
           library.resolve("g_main_context_pop_thread_default",
                           api.main_context_pop_thread_default) &&
           library.resolve("g_main_context_iteration", api.main_context_iteration) &&
           library.resolve("g_timeout_source_new", api.timeout_source_new) &&
           library.resolve("g_source_set_callback", api.source_set_callback) &&
           library.resolve("g_source_attach", api.source_attach) &&
           library.resolve("g_source_destroy", api.source_destroy) &&
           library.resolve("g_source_unref", api.source_unref) &&
           library.resolve("g_cancellable_new", api.cancellable_new) &&
           library.resolve("g_cancellable_cancel", api.cancellable_cancel) &&
           library.resolve("g_object_ref", api.object_ref) &&
           library.resolve("g_object_unref", api.object_unref) &&
           library.resolve("g_hash_table_unref", api.hash_table_unref) &&
           library.resolve("g_error_free", api.error_free);
}

} // namespace

const Api* api() noexcept {
    // Loaded once and never unloaded: GDBus's own thread runs its code until
    // the process ends.
    static const Api* const loaded = []() -> const Api* {
        static Api functions;
        return load(functions) ? &functions : nullptr;
    }();
    return loaded;
}

} // namespace kestrune::platform::libsecret
