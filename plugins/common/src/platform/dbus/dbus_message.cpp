/*
 * Builds and reads the arguments of D-Bus messages. A Writer appends each value to the body and
 * its type code to the signature, so the two grow together; a Reader walks both in step, with one
 * position in the signature and one in the body. Containers nest in both directions: a nested
 * Writer shares the body but collects its own signature, and an entered Reader gets its own
 * stretch of the same body while the outer one moves past it. Bad values to write raise
 * std::invalid_argument, bad data read raises MalformedMessage.
 */
#include "platform/dbus/dbus_message.hpp"

#include "platform/dbus/dbus_syntax.hpp"
#include "platform/dbus/dbus_wire.hpp"

#include <span>

namespace kestrune::platform::dbus {
namespace {

// The bytes of `message` from `pos` up to `end`, in its byte order.
Cursor cursor_of(const Message& message, std::size_t pos, std::size_t end) {
    // The span starts at the body's first byte and not at `pos`, because alignment is counted from
    // there. It stops at `end`, so a read inside a container cannot run into what follows it.
    return Cursor(std::span<const std::uint8_t>(message.body()).first(end), message.big_endian(),
                  pos);
}

std::string type_text(char code) {
    return code == '\0' ? std::string("nothing") : "'" + std::string(1, code) + "'";
}

// Whether `written` is `element` repeated, as an array's contents must be.
bool repeats(const std::string& written, std::string_view element) {
    if (written.size() % element.size() != 0) {
        return false;
    }
    for (std::size_t at = 0; at < written.size(); at += element.size()) {
        if (std::string_view(written).substr(at, element.size()) != element) {
            return false;
        }
    }
    return true;
}

} // namespace

// Compares type codes only; the values in the body are checked as a Reader goes over them.
void Message::expect_signature(std::string_view expected) const {
    if (signature() != expected) {
        throw MalformedMessage("expected arguments (" + std::string(expected) + "), got (" +
                               signature() + ")");
    }
}

Message method_call(const char* destination, const std::string& path, const char* interface,
                    const char* member) {
    if (!valid_object_path(path)) {
        throw std::invalid_argument("not a D-Bus object path: " + path);
    }
    if (!valid_bus_name(destination) || !valid_interface_name(interface) ||
        !valid_member_name(member)) {
        throw std::invalid_argument("not a D-Bus name");
    }
    Header header;
    header.type = MessageType::method_call;
    header.destination = destination;
    header.path = path;
    header.interface = interface;
    header.member = member;
    return Message(std::move(header));
}

// Holds references into the message, which must outlive the writer.
Writer::Writer(Message& message) : out_(message.body_), signature_(message.header_.signature) {}

void Writer::text(char code, std::string_view value) {
    // Checked before anything is appended, so a refused text leaves body and signature as they
    // were.
    if (!valid_utf8(value) || (code == 'o' && !valid_object_path(value))) {
        throw std::invalid_argument("text that D-Bus cannot carry");
    }
    Sink(out_).string(value);
    signature_ += code;
}

Writer& Writer::string(std::string_view text_value) {
    text('s', text_value);
    return *this;
}

Writer& Writer::path(std::string_view path_value) {
    text('o', path_value);
    return *this;
}

Writer& Writer::boolean(bool value) {
    // D-Bus carries a boolean as a 32-bit number that is 0 or 1.
    Sink(out_).u32(value ? 1 : 0);
    signature_ += 'b';
    return *this;
}

Writer& Writer::bytes(const std::vector<unsigned char>& bytes) {
    Sink sink(out_);
    // The slot is a position and not a pointer, so it stays good when the insertion moves the
    // buffer. Three bytes give a length of 3, then the bytes, with no padding between.
    const std::size_t slot = sink.length_slot();
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    sink.patch(slot, bytes.size());
    signature_ += "ay";
    return *this;
}

// Lets `fill` write through a nested writer, then compares the types it wrote with those declared.
// The outer signature grows only after that check.
Writer& Writer::container(Container type, const char* contents,
                          const std::function<void(Writer&)>& fill) {
    const std::size_t body_mark = out_.size();
    const std::size_t signature_mark = signature_.size();
    // A string_view must not be made from a null pointer.
    const std::string_view given = contents != nullptr ? contents : "";
    std::string inner;
    Writer writer(out_, inner);
    Sink sink(out_);
    try {
        switch (type) {
        case Container::array: {
            // The second argument also admits a dict entry, which D-Bus allows only as an array's
            // element.
            if (!valid_single_type(given, true)) {
                throw std::invalid_argument("not an array's element type");
            }
            const std::size_t slot = sink.length_slot();
            sink.align(alignment_of(given.front()));
            // The length leaves out the padding before the first element, though that padding is
            // written even for an empty array. For an "a{sv}" at position 0 the length fills bytes
            // 0 to 3, padding 4 to 7, and start is 8; contents ending at 30 give a length of 22.
            const std::size_t start = out_.size();
            fill(writer);
            if (!repeats(inner, given)) {
                throw std::invalid_argument("array elements of another type than declared");
            }
            sink.patch(slot, out_.size() - start);
            signature_ += 'a';
            signature_ += given;
            break;
        }
        case Container::variant:
            if (!valid_single_type(given)) {
                throw std::invalid_argument("not a variant's type");
            }
            sink.signature(given);
            fill(writer);
            if (inner != given) {
                throw std::invalid_argument("a variant's value of another type than declared");
            }
            signature_ += 'v';
            break;
        case Container::structure:
        case Container::dict_entry: {
            const bool entry = type == Container::dict_entry;
            sink.align(8);
            fill(writer);
            // The types are taken from what was written: a string and a variant in a dict entry
            // give "{sv}". That is why `contents` must be null here.
            const std::string whole = (entry ? "{" : "(") + inner + (entry ? "}" : ")");
            if (contents != nullptr || !valid_single_type(whole, entry)) {
                throw std::invalid_argument("a struct or dict entry that D-Bus cannot carry");
            }
            signature_ += whole;
            break;
        }
        }
    } catch (...) {
        // Also takes back the padding, the length slot and whatever nested writers added, so the
        // message can still be used after the throw.
        out_.resize(body_mark);
        signature_.resize(signature_mark);
        throw;
    }
    return *this;
}

Reader::Reader(const Message& message)
    : message_(&message), signature_(message.signature()), end_(message.body().size()) {}

Reader::Reader(const Message& message, std::string_view signature, std::size_t pos, std::size_t end,
               bool array, int depth)
    : message_(&message), signature_(signature), pos_(pos), end_(end), array_(array),
      depth_(depth) {}

bool Reader::at_end() const {
    // An array ends where its bytes end, however many elements that makes; other readers end with
    // their signature.
    return array_ ? pos_ >= end_ : at_ >= signature_.size();
}

char Reader::peek() const {
    return at_end() ? '\0' : signature_[at_];
}

void Reader::expect(char code) const {
    if (peek() != code) {
        throw MalformedMessage("expected D-Bus type " + type_text(code) + ", got " +
                               type_text(peek()));
    }
}

void Reader::next_type() {
    at_ = type_end(signature_, at_);
    // In an array the element type starts over: with "{sv}" the position goes from 0 to 4 and back
    // to 0.
    if (array_ && at_ >= signature_.size()) {
        at_ = 0;
    }
}

// The positions move only after `read` has succeeded, so a mismatch or a broken bound leaves the
// reader where it was.
template <class Read> auto Reader::basic(char code, Read read) {
    expect(code);
    Cursor cursor = cursor_of(*message_, pos_, end_);
    auto value = read(cursor);
    pos_ = cursor.pos();
    next_type();
    return value;
}

std::string Reader::string() {
    return basic('s', [](Cursor& cursor) { return std::string(cursor.string()); });
}

std::string Reader::path() {
    return basic('o', [](Cursor& cursor) { return std::string(cursor.path()); });
}

bool Reader::boolean() {
    return basic('b', [](Cursor& cursor) { return cursor.boolean(); });
}

std::vector<unsigned char> Reader::bytes(std::size_t max_size) {
    if (peek() != 'a' || at_ + 1 >= signature_.size() || signature_[at_ + 1] != 'y') {
        throw MalformedMessage("expected an array of bytes");
    }
    Cursor cursor = cursor_of(*message_, pos_, end_);
    const std::size_t end = cursor.array_end('y');
    const std::size_t count = end - cursor.pos();
    // Tested before the copy, so a huge length in the message costs no memory.
    if (count > max_size) {
        throw MalformedMessage("an array of " + std::to_string(count) + " bytes, more than " +
                               std::to_string(max_size));
    }
    const auto data = cursor.take(count);
    pos_ = cursor.pos();
    next_type();
    return std::vector<unsigned char>(data.begin(), data.end());
}

// Gives a reader limited to the container's contents and moves this one past the whole container
// at once, so the caller need not read the inner one to its end.
Reader Reader::enter(Container type) {
    const char code = static_cast<char>(type);
    if (peek() != code) {
        throw MalformedMessage("expected D-Bus container " + type_text(code) + ", got " +
                               type_text(peek()));
    }
    // A variant carries its own signature in the body, so the outer signature does not limit how
    // deep values can nest.
    if (depth_ + 1 > max_value_depth) {
        throw MalformedMessage("containers nested too deeply");
    }
    Cursor cursor = cursor_of(*message_, pos_, end_);
    if (type == Container::array) {
        const std::size_t element = at_ + 1;
        if (element >= signature_.size()) {
            throw MalformedMessage("an array without an element type");
        }
        // Only the array's length is checked here; its elements are checked as the inner reader
        // reaches them.
        const std::size_t end = cursor.array_end(signature_[element]);
        const std::string_view element_type =
            signature_.substr(element, type_end(signature_, element) - element);
        Reader inner(*message_, element_type, cursor.pos(), end, true, depth_ + 1);
        pos_ = end;
        next_type();
        return inner;
    }
    // The value's end, found by checking the whole of it.
    Cursor walk = cursor;
    std::size_t after = at_;
    // Moves `walk` to the end of the value and `after` to the end of its type, while `cursor`
    // stays at the start for the inner reader.
    walk.value(signature_, after, depth_);
    std::string_view contents;
    if (type == Container::variant) {
        // Reading the signature also leaves the cursor at the variant's value.
        contents = cursor.signature();
    } else {
        cursor.align(8);
        // Cuts off the brackets: for "(sb)" at 0, `after` is 4, and two characters from position 1
        // give "sb".
        contents = signature_.substr(at_ + 1, after - at_ - 2);
    }
    Reader inner(*message_, contents, cursor.pos(), walk.pos(), false, depth_ + 1);
    pos_ = walk.pos();
    next_type();
    return inner;
}

void Reader::skip() {
    if (at_end()) {
        throw MalformedMessage("expected another argument");
    }
    Cursor cursor = cursor_of(*message_, pos_, end_);
    std::size_t after = at_;
    // Goes through the value in full, so skipped data has to be well formed too.
    cursor.value(signature_, after, depth_);
    pos_ = cursor.pos();
    next_type();
}

} // namespace kestrune::platform::dbus
