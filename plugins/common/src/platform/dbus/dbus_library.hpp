// libdbus-1, loaded on first use: most helper runs never talk to the session
// bus, and those that do need only this one small library.
#pragma once

#include <dbus/dbus.h>

namespace kestrune::platform::dbus {

// Function pointers under short names, one for each libdbus function in use. The types come from
// the library's own header through decltype, which does not evaluate its operand, so the program
// needs no link to libdbus. The fields are null until library has resolved them.
struct Library {
    // A DBusError has to be initialised before its address is passed to another call.
    decltype(&::dbus_error_init) error_init = nullptr;
    decltype(&::dbus_error_free) error_free = nullptr;
    decltype(&::dbus_error_is_set) error_is_set = nullptr;
    decltype(&::dbus_validate_utf8) validate_utf8 = nullptr;
    decltype(&::dbus_validate_path) validate_path = nullptr;

    // A private connection belongs to its opener, who must call close on it before dropping the
    // last reference with connection_unref.
    decltype(&::dbus_connection_open_private) open_private = nullptr;
    decltype(&::dbus_connection_set_exit_on_disconnect) set_exit_on_disconnect = nullptr;
    decltype(&::dbus_connection_set_max_message_size) set_max_message_size = nullptr;
    decltype(&::dbus_connection_send) send = nullptr;
    // The reply it returns is the caller's to release with message_unref.
    decltype(&::dbus_connection_send_with_reply_and_block) send_with_reply_and_block = nullptr;
    decltype(&::dbus_connection_read_write) read_write = nullptr;
    // Gives null when the queue is empty; otherwise the caller owns the message and releases it
    // with message_unref.
    decltype(&::dbus_connection_pop_message) pop_message = nullptr;
    decltype(&::dbus_connection_close) close = nullptr;
    decltype(&::dbus_connection_unref) connection_unref = nullptr;

    decltype(&::dbus_message_new_method_call) new_method_call = nullptr;
    decltype(&::dbus_message_unref) message_unref = nullptr;
    decltype(&::dbus_message_get_signature) get_signature = nullptr;
    decltype(&::dbus_message_get_sender) get_sender = nullptr;
    decltype(&::dbus_message_get_path) get_path = nullptr;
    decltype(&::dbus_message_is_signal) is_signal = nullptr;

    decltype(&::dbus_message_iter_init) iter_init = nullptr;
    decltype(&::dbus_message_iter_init_append) iter_init_append = nullptr;
    decltype(&::dbus_message_iter_append_basic) iter_append_basic = nullptr;
    decltype(&::dbus_message_iter_append_fixed_array) iter_append_fixed_array = nullptr;
    decltype(&::dbus_message_iter_open_container) iter_open_container = nullptr;
    // A container that was opened must be ended on its parent iterator, by this call or by
    // iter_abandon_container when filling it failed.
    decltype(&::dbus_message_iter_close_container) iter_close_container = nullptr;
    decltype(&::dbus_message_iter_abandon_container) iter_abandon_container = nullptr;
    decltype(&::dbus_message_iter_get_arg_type) iter_get_arg_type = nullptr;
    decltype(&::dbus_message_iter_get_element_type) iter_get_element_type = nullptr;
    // For strings and paths this yields a pointer into the message, to be copied before the
    // message is released.
    decltype(&::dbus_message_iter_get_basic) iter_get_basic = nullptr;
    decltype(&::dbus_message_iter_get_fixed_array) iter_get_fixed_array = nullptr;
    decltype(&::dbus_message_iter_recurse) iter_recurse = nullptr;
    decltype(&::dbus_message_iter_next) iter_next = nullptr;
};

// The loaded functions, or null when libdbus-1 is not installed.
const Library* library();

} // namespace kestrune::platform::dbus
