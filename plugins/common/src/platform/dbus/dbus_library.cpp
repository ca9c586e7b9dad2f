/*
 * Loads libdbus at run time and fills one table with the addresses of its functions. The work
 * happens in the first call to library, and later calls return the same pointer. Callers get
 * either a complete table or null, so they test the pointer once and not each function.
 */
#include "platform/dbus/dbus_library.hpp"

#include "kestrune/platform/shared_library.hpp"

namespace kestrune::platform::dbus {

const Library* library() {
    // A local static is initialised once even when several threads arrive together. Failure is
    // remembered too: after a null result the library is not looked for again in this process.
    static const Library* const api = []() -> const Library* {
        // Static, so that the library object outlives the lambda; the addresses in the table are
        // of use only while the library stays loaded.
        static const SharedLibrary shared("libdbus-1.so.3");
        static Library l;
        // The chain stops at the first name that cannot be resolved. Each string must name the
        // function whose type its field has, since the compiler cannot compare the two. A new
        // function needs a field in Library and a line here.
        const bool complete =
            shared.resolve("dbus_error_init", l.error_init) &&
            shared.resolve("dbus_error_free", l.error_free) &&
            shared.resolve("dbus_error_is_set", l.error_is_set) &&
            shared.resolve("dbus_validate_utf8", l.validate_utf8) &&
            shared.resolve("dbus_validate_path", l.validate_path) &&
            shared.resolve("dbus_connection_open_private", l.open_private) &&
            shared.resolve("dbus_connection_set_exit_on_disconnect", l.set_exit_on_disconnect) &&
            shared.resolve("dbus_connection_set_max_message_size", l.set_max_message_size) &&
            shared.resolve("dbus_connection_send", l.send) &&
            shared.resolve("dbus_connection_send_with_reply_and_block",
                           l.send_with_reply_and_block) &&
            shared.resolve("dbus_connection_read_write", l.read_write) &&
            shared.resolve("dbus_connection_pop_message", l.pop_message) &&
            shared.resolve("dbus_connection_close", l.close) &&
            shared.resolve("dbus_connection_unref", l.connection_unref) &&
            shared.resolve("dbus_message_new_method_call", l.new_method_call) &&
            shared.resolve("dbus_message_unref", l.message_unref) &&
            shared.resolve("dbus_message_get_signature", l.get_signature) &&
            shared.resolve("dbus_message_get_sender", l.get_sender) &&
            shared.resolve("dbus_message_get_path", l.get_path) &&
            shared.resolve("dbus_message_is_signal", l.is_signal) &&
            shared.resolve("dbus_message_iter_init", l.iter_init) &&
            shared.resolve("dbus_message_iter_init_append", l.iter_init_append) &&
            shared.resolve("dbus_message_iter_append_basic", l.iter_append_basic) &&
            shared.resolve("dbus_message_iter_append_fixed_array", l.iter_append_fixed_array) &&
            shared.resolve("dbus_message_iter_open_container", l.iter_open_container) &&
            shared.resolve("dbus_message_iter_close_container", l.iter_close_container) &&
            shared.resolve("dbus_message_iter_abandon_container", l.iter_abandon_container) &&
            shared.resolve("dbus_message_iter_get_arg_type", l.iter_get_arg_type) &&
            shared.resolve("dbus_message_iter_get_element_type", l.iter_get_element_type) &&
            shared.resolve("dbus_message_iter_get_basic", l.iter_get_basic) &&
            shared.resolve("dbus_message_iter_get_fixed_array", l.iter_get_fixed_array) &&
            shared.resolve("dbus_message_iter_recurse", l.iter_recurse) &&
            shared.resolve("dbus_message_iter_next", l.iter_next);
        // After a failure the table may be partly filled, so it is withheld as a whole.
        return complete ? &l : nullptr;
    }();
    return api;
}

} // namespace kestrune::platform::dbus
