// The syntax rules of D-Bus values that are not plain bytes: UTF-8 text,
// object paths, type signatures and the names in a message's header. Each
// check is total: it never reads past the text it is given.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrune::platform::dbus {

// The most containers one signature may nest: arrays and structs each.
inline constexpr int max_signature_depth = 32;
// The most containers a value may sit in, variants included.
inline constexpr int max_value_depth = 64;

bool valid_utf8(std::string_view text);
bool valid_object_path(std::string_view path);

// A signature of any number of complete types (a message body's).
bool valid_signature(std::string_view signature);
// A signature of exactly one complete type (a variant's, an array's element).
// A dict entry is one only where `in_array` says it is an array's element.
bool valid_single_type(std::string_view signature, bool in_array = false);

bool valid_interface_name(std::string_view name); // also the form of error names
bool valid_member_name(std::string_view name);
bool valid_bus_name(std::string_view name);

// Where the complete type that starts at `at` in a valid signature ends.
std::size_t type_end(std::string_view signature, std::size_t at);

// The alignment of values of the type code `code`.
std::size_t alignment_of(char code);

// Whether `code` is a basic (non-container) type code.
bool is_basic_type(char code);

} // namespace kestrune::platform::dbus
