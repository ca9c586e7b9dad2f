// The libsecret and GLib functions the Linux credential store calls. libsecret
// is loaded when a run first needs the keyring rather than with the program:
// with GLib, GIO and libgcrypt under it, it would otherwise add to the start
// of every helper run, and most runs never read the token.
#pragma once

#include <libsecret/secret.h>

namespace kestrune::platform::libsecret {

struct Api {
    decltype(&::secret_service_get) service_get = nullptr;
    decltype(&::secret_service_get_finish) service_get_finish = nullptr;
    decltype(&::secret_service_lookup) service_lookup = nullptr;
    decltype(&::secret_service_lookup_finish) service_lookup_finish = nullptr;
    decltype(&::secret_service_store) service_store = nullptr;
    decltype(&::secret_service_store_finish) service_store_finish = nullptr;
    decltype(&::secret_attributes_build) attributes_build = nullptr;
    decltype(&::secret_value_new) value_new = nullptr;
    decltype(&::secret_value_get) value_get = nullptr;
    decltype(&::secret_value_unref) value_unref = nullptr;

    decltype(&::g_bus_get) bus_get = nullptr;
    decltype(&::g_bus_get_finish) bus_get_finish = nullptr;
    decltype(&::g_dbus_connection_set_exit_on_close) connection_set_exit_on_close = nullptr;
    decltype(&::g_main_context_new) main_context_new = nullptr;
    decltype(&::g_main_context_unref) main_context_unref = nullptr;
    decltype(&::g_main_context_push_thread_default) main_context_push_thread_default = nullptr;
    decltype(&::g_main_context_pop_thread_default) main_context_pop_thread_default = nullptr;
    decltype(&::g_main_context_iteration) main_context_iteration = nullptr;
    decltype(&::g_timeout_source_new) timeout_source_new = nullptr;
    decltype(&::g_source_set_callback) source_set_callback = nullptr;
    decltype(&::g_source_attach) source_attach = nullptr;
    decltype(&::g_source_destroy) source_destroy = nullptr;
    decltype(&::g_source_unref) source_unref = nullptr;
    decltype(&::g_cancellable_new) cancellable_new = nullptr;
    decltype(&::g_cancellable_cancel) cancellable_cancel = nullptr;
    decltype(&::g_object_ref) object_ref = nullptr;
    decltype(&::g_object_unref) object_unref = nullptr;
    decltype(&::g_hash_table_unref) hash_table_unref = nullptr;
    decltype(&::g_error_free) error_free = nullptr;
};

// The functions, loaded on the first call; null when libsecret (or one of
// them) is missing, and the token then stays in the device file.
const Api* api() noexcept;

} // namespace kestrune::platform::libsecret
