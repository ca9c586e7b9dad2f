// D-Bus messages as values: the header's fields, the marshalled body, a
// writer for the arguments of a call and a reader whose every read checks
// the type it finds and the bounds of the body, for messages from another
// process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::platform::dbus {

// A reply or signal that is not of the form the caller expects, or bytes
// that are not a D-Bus message.
class MalformedMessage : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class MessageType : std::uint8_t {
    invalid = 0,
    method_call = 1,
    method_return = 2,
    error = 3,
    signal = 4,
};

// The containers a writer opens and a reader enters, by their type codes.
enum class Container : char {
    array = 'a',
    variant = 'v',
    structure = '(',
    dict_entry = '{',
};

struct Header {
    MessageType type = MessageType::invalid;
    std::uint8_t flags = 0;
    std::uint32_t serial = 0; // given when the message is sent
    std::optional<std::uint32_t> reply_serial;
    std::string path;
    std::string interface;
    std::string member;
    std::string error_name;
    std::string destination;
    std::string sender;
    std::string signature; // of the body
};

class Message {
  public:
    // An empty message: no type, no arguments.
    Message() = default;
    // A message without arguments; a Writer adds them.
    explicit Message(Header header) : header_(std::move(header)) {}
    // A received message; `body` is marshalled in the sender's byte order.
    Message(Header header, std::vector<std::uint8_t> body, bool big_endian)
        : header_(std::move(header)), body_(std::move(body)), big_endian_(big_endian) {}

    explicit operator bool() const { return header_.type != MessageType::invalid; }

    const Header& header() const { return header_; }
    MessageType type() const { return header_.type; }
    const std::string& sender() const { return header_.sender; }
    const std::string& path() const { return header_.path; }
    const std::vector<std::uint8_t>& body() const { return body_; }
    bool big_endian() const { return big_endian_; }

    // The D-Bus type signature of the arguments.
    const std::string& signature() const { return header_.signature; }
    // Throws MalformedMessage unless the arguments have exactly `expected` types.
    void expect_signature(std::string_view expected) const;

  private:
    friend class Writer;

    Header header_;
    std::vector<std::uint8_t> body_;
    bool big_endian_ = false;
};

// A method call to `destination`; throws std::invalid_argument for a path,
// interface or member that D-Bus cannot carry.
Message method_call(const char* destination, const std::string& path, const char* interface,
                    const char* member);

// Appends arguments to a message. Strings must be UTF-8 without NUL, paths
// object paths, and a container's contents must match what it was opened
// with; anything else is rejected with std::invalid_argument.
class Writer {
  public:
    explicit Writer(Message& message);

    Writer& string(std::string_view text);
    Writer& path(std::string_view path);
    Writer& boolean(bool value);
    Writer& bytes(const std::vector<unsigned char>& bytes);
    // A container of `type` holding `contents` (the element signature of an
    // array, the signature of a variant's value; null for structs and dict
    // entries), filled by `fill`. When `fill` throws, nothing is added.
    Writer& container(Container type, const char* contents,
                      const std::function<void(Writer&)>& fill);

  private:
    Writer(std::vector<std::uint8_t>& out, std::string& signature)
        : out_(out), signature_(signature) {}
    void text(char code, std::string_view value);

    std::vector<std::uint8_t>& out_; // the whole body, for alignment
    std::string& signature_;         // of what this writer has written
};

// Reads arguments in order; each read throws MalformedMessage when the next
// argument is not of the type asked for or breaks a bound of the body. The
// message must outlive the reader and the readers it enters.
class Reader {
  public:
    explicit Reader(const Message& message);

    bool at_end() const;
    // The type code of the next argument; '\0' at the end.
    char peek() const;
    std::string string();
    std::string path();
    bool boolean();
    // An array of bytes of at most `max_size` bytes.
    std::vector<unsigned char> bytes(std::size_t max_size);
    // The contents of the next container of `type`; the reader moves past it.
    Reader enter(Container type);
    // Steps over the next argument, whatever it is.
    void skip();

  private:
    Reader(const Message& message, std::string_view signature, std::size_t pos, std::size_t end,
           bool array, int depth);
    void expect(char code) const;
    // Reads the basic value of type `code` with `read` on a cursor at it.
    template <class Read> auto basic(char code, Read read);
    // Moves past the type just read.
    void next_type();

    const Message* message_;
    std::string_view signature_; // the types to read; an array's element type
    std::size_t at_ = 0;         // in signature_
    std::size_t pos_ = 0;        // in the body
    std::size_t end_ = 0;        // where this reader's bytes end
    bool array_ = false;         // repeats its one type until end_
    int depth_ = 0;              // the containers around it
};

} // namespace kestrune::platform::dbus
