// The texts of the three autostart forms; writing them is per platform.
#include "autostart/autostart.hpp"
#include "kestrune/platform/folders.hpp"
#include "kestrune/platform/text_encoding.hpp"

namespace kestrune::autostart {

namespace fs = std::filesystem;

namespace {

// One argument of a desktop entry's Exec key. Inside double quotes the
// characters " ` $ \ take a backslash; "%" starts a field code everywhere, so
// a literal one is "%%".
std::string exec_argument(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            out += '\\';
        }
        out += c;
        if (c == '%') {
            out += '%';
        }
    }
    return out + "\"";
}

// The escapes of a desktop entry's string values, applied after the quoting:
// so a backslash of the quoted argument is written twice.
std::string entry_string(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string xml_text(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace

std::string command(const fs::path& exe) {
    return "\"" + exe.string() + "\" " + std::string(BACKGROUND_FLAG);
}

std::string desktop_entry(const fs::path& exe) {
    const std::string exec = exec_argument(exe.string()) + " " + std::string(BACKGROUND_FLAG);
    return "[Desktop Entry]\nType=Application\nName=" + std::string(NAME) +
           "\nExec=" + entry_string(exec) + "\n";
}

std::string launch_agent(const fs::path& exe) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n"
           "<dict>\n"
           "\t<key>Label</key>\n"
           "\t<string>com.kestrune.desktop</string>\n"
           "\t<key>ProgramArguments</key>\n"
           "\t<array>\n"
           "\t\t<string>" +
           xml_text(exe.string()) +
           "</string>\n"
           "\t\t<string>" +
           std::string(BACKGROUND_FLAG) +
           "</string>\n"
           "\t</array>\n"
           "\t<key>RunAtLoad</key>\n"
           "\t<true/>\n"
           "</dict>\n"
           "</plist>\n";
}

fs::path desktop_entry_path() {
    const auto base = platform::env("XDG_CONFIG_HOME");
    const fs::path config = base ? platform::utf8_path(*base) : platform::home_dir() / ".config";
    return config / "autostart" / "kestrune.desktop";
}

} // namespace kestrune::autostart
