// A small layer over libdbus messages: an owning handle, a writer for the
// arguments of a call and a reader whose every read checks the type it finds,
// for replies from another process.
#pragma once

#include "platform/dbus/dbus_library.hpp"

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::platform::dbus {

// A reply or signal that is not of the form the caller expects.
class MalformedMessage : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Holds one reference to a message.
class Message {
  public:
    Message() = default;
    // Takes over the reference `raw` carries.
    Message(const Library& api, DBusMessage* raw) : api_(&api), raw_(raw) {}
    Message(Message&& other) noexcept;
    Message& operator=(Message&& other) noexcept;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    ~Message();

    DBusMessage* get() const { return raw_; }
    explicit operator bool() const { return raw_ != nullptr; }
    const Library& api() const { return *api_; }

    // The D-Bus type signature of the arguments.
    std::string signature() const;
    // Throws MalformedMessage unless the arguments have exactly `expected` types.
    void expect_signature(std::string_view expected) const;

  private:
    const Library* api_ = nullptr;
    DBusMessage* raw_ = nullptr;
};

// A method call to `destination`; throws std::bad_alloc when libdbus cannot
// make one and std::invalid_argument for a path that is not an object path.
Message method_call(const Library& api, const char* destination, const std::string& path,
                    const char* interface, const char* member);

// Appends arguments to a message. Strings must be UTF-8 without NUL (libdbus
// aborts the process on anything else), so they are checked here and rejected
// with std::invalid_argument.
class Writer {
  public:
    explicit Writer(Message& message);

    Writer& string(std::string_view text);
    Writer& path(std::string_view path);
    Writer& boolean(bool value);
    Writer& bytes(const std::vector<unsigned char>& bytes);
    // A container of `type` (array, variant, struct or dict entry) holding
    // `contents` (the element or variant signature; null for structs and dict
    // entries), filled by `fill`.
    Writer& container(int type, const char* contents, const std::function<void(Writer&)>& fill);

  private:
    Writer(const Library& api) : api_(api) {}
    void basic(int type, const void* value);
    void text(int type, std::string_view value);

    const Library& api_;
    DBusMessageIter iter_{};
};

// Reads arguments in order; each read throws MalformedMessage when the next
// argument is not of the type asked for or breaks a size limit.
class Reader {
  public:
    explicit Reader(const Message& message);

    bool at_end() const;
    std::string string();
    std::string path();
    bool boolean();
    // An array of bytes of at most `max_size` bytes.
    std::vector<unsigned char> bytes(std::size_t max_size);
    // The contents of the next container of `type`; the reader moves past it.
    Reader enter(int type);
    // Steps over the next argument, whatever it is.
    void skip();

  private:
    Reader(const Library& api) : api_(api) {}
    int take(int type, void* value);

    const Library& api_;
    // libdbus asks for a mutable iterator even to look at the next type.
    mutable DBusMessageIter iter_{};
    bool empty_ = false;
};

} // namespace kestrune::platform::dbus
