#include "platform/dbus/dbus_message.hpp"

#include <new>
#include <utility>

namespace kestrune::platform::dbus {

Message::Message(Message&& other) noexcept
    : api_(other.api_), raw_(std::exchange(other.raw_, nullptr)) {}

Message& Message::operator=(Message&& other) noexcept {
    if (this != &other) {
        if (raw_ != nullptr) {
            api_->message_unref(raw_);
        }
        api_ = other.api_;
        raw_ = std::exchange(other.raw_, nullptr);
    }
    return *this;
}

Message::~Message() {
    if (raw_ != nullptr) {
        api_->message_unref(raw_);
    }
}

std::string Message::signature() const {
    const char* text = raw_ != nullptr ? api_->get_signature(raw_) : nullptr;
    return text != nullptr ? text : "";
}

void Message::expect_signature(std::string_view expected) const {
    const std::string actual = signature();
    if (actual != expected) {
        throw MalformedMessage("expected arguments (" + std::string(expected) + "), got (" +
                               actual + ")");
    }
}

Message method_call(const Library& api, const char* destination, const std::string& path,
                    const char* interface, const char* member) {
    if (api.validate_path(path.c_str(), nullptr) == FALSE) {
        throw std::invalid_argument("not a D-Bus object path: " + path);
    }
    DBusMessage* raw = api.new_method_call(destination, path.c_str(), interface, member);
    if (raw == nullptr) {
        throw std::bad_alloc();
    }
    return Message(api, raw);
}

Writer::Writer(Message& message) : api_(message.api()) {
    api_.iter_init_append(message.get(), &iter_);
}

void Writer::basic(int type, const void* value) {
    if (api_.iter_append_basic(&iter_, type, value) == FALSE) {
        throw std::bad_alloc();
    }
}

void Writer::text(int type, std::string_view value) {
    const std::string copy(value);
    if (copy.find('\0') != std::string::npos ||
        api_.validate_utf8(copy.c_str(), nullptr) == FALSE ||
        (type == DBUS_TYPE_OBJECT_PATH && api_.validate_path(copy.c_str(), nullptr) == FALSE)) {
        throw std::invalid_argument("text that D-Bus cannot carry");
    }
    const char* raw = copy.c_str();
    basic(type, &raw);
}

Writer& Writer::string(std::string_view text_value) {
    text(DBUS_TYPE_STRING, text_value);
    return *this;
}

Writer& Writer::path(std::string_view path_value) {
    text(DBUS_TYPE_OBJECT_PATH, path_value);
    return *this;
}

Writer& Writer::boolean(bool value) {
    const dbus_bool_t raw = value ? TRUE : FALSE;
    basic(DBUS_TYPE_BOOLEAN, &raw);
    return *this;
}

Writer& Writer::bytes(const std::vector<unsigned char>& bytes) {
    return container(DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE_AS_STRING, [&bytes](Writer& array) {
        const unsigned char* data = bytes.data();
        if (array.api_.iter_append_fixed_array(&array.iter_, DBUS_TYPE_BYTE, &data,
                                               static_cast<int>(bytes.size())) == FALSE) {
            throw std::bad_alloc();
        }
    });
}

Writer& Writer::container(int type, const char* contents,
                          const std::function<void(Writer&)>& fill) {
    Writer inner(api_);
    if (api_.iter_open_container(&iter_, type, contents, &inner.iter_) == FALSE) {
        throw std::bad_alloc();
    }
    try {
        fill(inner);
    } catch (...) {
        api_.iter_abandon_container(&iter_, &inner.iter_);
        throw;
    }
    if (api_.iter_close_container(&iter_, &inner.iter_) == FALSE) {
        throw std::bad_alloc();
    }
    return *this;
}

Reader::Reader(const Message& message) : api_(message.api()) {
    empty_ = api_.iter_init(message.get(), &iter_) == FALSE;
}

bool Reader::at_end() const {
    return empty_ || api_.iter_get_arg_type(&iter_) == DBUS_TYPE_INVALID;
}

int Reader::take(int type, void* value) {
    const int found = at_end() ? DBUS_TYPE_INVALID : api_.iter_get_arg_type(&iter_);
    if (found != type) {
        throw MalformedMessage("expected D-Bus type '" + std::string(1, static_cast<char>(type)) +
                               "', got '" + std::string(1, static_cast<char>(found)) + "'");
    }
    if (value != nullptr) {
        api_.iter_get_basic(&iter_, value);
    }
    api_.iter_next(&iter_);
    return found;
}

std::string Reader::string() {
    const char* value = nullptr;
    take(DBUS_TYPE_STRING, &value);
    return value != nullptr ? value : "";
}

std::string Reader::path() {
    const char* value = nullptr;
    take(DBUS_TYPE_OBJECT_PATH, &value);
    return value != nullptr ? value : "";
}

bool Reader::boolean() {
    dbus_bool_t value = FALSE;
    take(DBUS_TYPE_BOOLEAN, &value);
    return value != FALSE;
}

std::vector<unsigned char> Reader::bytes(std::size_t max_size) {
    if (at_end() || api_.iter_get_arg_type(&iter_) != DBUS_TYPE_ARRAY ||
        api_.iter_get_element_type(&iter_) != DBUS_TYPE_BYTE) {
        throw MalformedMessage("expected an array of bytes");
    }
    DBusMessageIter inner{};
    api_.iter_recurse(&iter_, &inner);
    const unsigned char* data = nullptr;
    int count = 0;
    api_.iter_get_fixed_array(&inner, &data, &count);
    if (count < 0 || static_cast<std::size_t>(count) > max_size) {
        throw MalformedMessage("an array of " + std::to_string(count) + " bytes, more than " +
                               std::to_string(max_size));
    }
    api_.iter_next(&iter_);
    return data != nullptr ? std::vector<unsigned char>(data, data + count)
                           : std::vector<unsigned char>();
}

Reader Reader::enter(int type) {
    const int found = at_end() ? DBUS_TYPE_INVALID : api_.iter_get_arg_type(&iter_);
    if (found != type) {
        throw MalformedMessage("expected D-Bus container '" +
                               std::string(1, static_cast<char>(type)) + "', got '" +
                               std::string(1, static_cast<char>(found)) + "'");
    }
    Reader inner(api_);
    api_.iter_recurse(&iter_, &inner.iter_);
    api_.iter_next(&iter_);
    return inner;
}

void Reader::skip() {
    if (at_end()) {
        throw MalformedMessage("expected another argument");
    }
    api_.iter_next(&iter_);
}

} // namespace kestrune::platform::dbus
