// The tray menu's model (texts and states computed afresh each time) and one
// name → action table for its items.
#include "app/app.hpp"
#include "kestrune/version.hpp"

#include <exception>
#include <map>
#include <utility>

namespace kestrune::app {

namespace {

MenuItem item(std::string id, std::string text) {
    MenuItem entry;
    entry.id = std::move(id);
    entry.text = std::move(text);
    return entry;
}

MenuItem separator() {
    MenuItem entry;
    entry.separator = true;
    return entry;
}

// Choice ids carry their value after one of these prefixes: menu() joins the two and activate()
// cuts them apart again. A length of 30 would travel as "seconds:30" and come back as "30", so
// both sides must share the constants.
constexpr std::string_view seconds_prefix = "seconds:";
constexpr std::string_view while_live_prefix = "while_live:";

// The "While live" choices in the order the menu shows them.
constexpr std::pair<std::string_view, std::string_view> while_live_choices[] = {
    {"gentle", "Upload gently"},
    {"after_stream", "Upload after the stream"},
    {"full_speed", "Upload at full speed"},
};

} // namespace

// Each id given here is what activate() later receives, so a new item also needs a prefix branch
// or a table entry there; without one, choosing it does nothing. Headings and the status line have
// an empty id because they have nothing to run.
std::vector<MenuItem> App::menu() const {
    const bool linked = engine_->client()->linked().has_value();
    const std::string hotkey = settings_->text("hotkey");
    std::vector<MenuItem> menu;

    MenuItem clip_item = item("clip", "Clip that  (" + hotkey + ")");
    clip_item.is_default = true;
    menu.push_back(clip_item);

    MenuItem status_item = item("", status());
    status_item.enabled = false;
    menu.push_back(status_item);

    // The id stays "sign_in" in all three states and only the text tells them apart. Being linked
    // wins over a sign-in still under way.
    MenuItem sign_item = item("sign_in", linked              ? "Signed in"
                                         : linker_->active() ? "Open sign-in page"
                                                             : "Sign in\u2026");
    sign_item.enabled = !linked;
    menu.push_back(sign_item);

    // Read once, so that text and visibility come from the same answer. The item is added even
    // without a code and merely hidden: the list of ids stays the same, and a code that turns up
    // while the menu is open can be shown in place.
    const auto code = linker_->code();
    MenuItem code_item = item("code", code ? "Your code: " + *code : std::string());
    code_item.visible = code.has_value() && !linked;
    menu.push_back(code_item);

    menu.push_back(item("open_clips", "Open clips folder"));
    menu.push_back(separator());

    MenuItem settings_menu = item("", "Settings");
    settings_menu.children.push_back(item("hotkey", "Hotkey: " + hotkey + "\u2026"));
    MenuItem lengths = item("", "Clip length");
    // Tells the tray to put the choices in one radio group.
    lengths.exclusive = true;
    const long long seconds = settings_->number("seconds");
    for (const int length : settings::CLIP_LENGTHS) {
        MenuItem choice = item(std::string(seconds_prefix) + std::to_string(length),
                               std::to_string(length) + " s");
        choice.checkable = true;
        // A stored value that is not among CLIP_LENGTHS leaves every choice unchecked.
        choice.checked = length == seconds;
        lengths.children.push_back(choice);
    }
    settings_menu.children.push_back(lengths);
    MenuItem live = item("", "While live");
    live.exclusive = true;
    const std::string chosen = settings_->text("while_live");
    for (const auto& [key, text] : while_live_choices) {
        MenuItem choice =
            item(std::string(while_live_prefix) + std::string(key), std::string(text));
        choice.checkable = true;
        choice.checked = key == chosen;
        live.children.push_back(choice);
    }
    // Zero or less stands for the automatic rate: 0 reads "Gentle rate: half the stream's…", 4000
    // reads "Gentle rate: 4000 kbit/s…".
    const long long rate = settings_->number("live_upload_kbps");
    live.children.push_back(item("live_rate", "Gentle rate: " +
                                                  (rate > 0 ? std::to_string(rate) + " kbit/s"
                                                            : std::string("half the stream's")) +
                                                  "\u2026"));
    settings_menu.children.push_back(live);
    MenuItem autostart_item = item("autostart", "Start with computer");
    autostart_item.checkable = true;
    autostart_item.checked = settings_->flag("autostart");
    settings_menu.children.push_back(autostart_item);
    settings_menu.children.push_back(item("meld_dir", "Meld clip folder\u2026"));
    MenuItem sign_out_item = item("sign_out", "Sign out");
    // The mirror of "sign_in" above: exactly one of the two is enabled at a time.
    sign_out_item.enabled = linked;
    settings_menu.children.push_back(sign_out_item);
    menu.push_back(settings_menu);

    menu.push_back(item("version", std::string("Kestrune Desktop ") + DESKTOP_VERSION));
    menu.push_back(item("quit", "Quit"));
    return menu;
}

// The prefixed ids are handled first, since their values vary and cannot be keys of the table; the
// rest are looked up by exact match. A std::exception from an action is printed with the id and
// goes no further.
void App::activate(const std::string& id) {
    // Searching backwards from position 0 can only match at the very start, so this is a "starts
    // with" test.
    if (id.rfind(seconds_prefix, 0) == 0) {
        const std::string value = id.substr(seconds_prefix.size());
        // The value is compared with the text of each offered length instead of being parsed.
        // "seconds:abc" or "seconds:" therefore matches nothing and is dropped quietly, with no
        // number conversion that could throw.
        for (const int length : settings::CLIP_LENGTHS) {
            if (value == std::to_string(length)) {
                try {
                    set_seconds(length);
                } catch (const std::exception& error) {
                    print("menu " + id + ": " + error.what());
                }
            }
        }
        return;
    }
    if (id.rfind(while_live_prefix, 0) == 0) {
        try {
            set_while_live(id.substr(while_live_prefix.size()));
        } catch (const std::exception& error) {
            print("menu " + id + ": " + error.what());
        }
        return;
    }
    // Built on the first call and shared by later ones. The lambdas capture nothing, so they
    // convert to plain function pointers, and they get the App as an argument to keep the table
    // independent of any one instance.
    static const std::map<std::string, void (*)(App&)> actions{
        {"clip", [](App& app) { app.clip(); }},
        {"sign_in", [](App& app) { app.sign_in(); }},
        {"code", [](App& app) { app.linker().reopen(); }},
        {"open_clips",
         [](App& app) {
             // Loaded once, so the check and the call use the same pointer. With no view the item
             // does nothing.
             if (TrayView* view = app.view_.load()) {
                 view->open_path(app.engine().client()->dirs().formatted);
             }
         }},
        {"hotkey", [](App& app) { app.change_hotkey(); }},
        {"autostart", [](App& app) { app.toggle_autostart(); }},
        {"live_rate", [](App& app) { app.change_live_rate(); }},
        {"meld_dir", [](App& app) { app.set_meld_dir(); }},
        {"sign_out", [](App& app) { app.sign_out(); }},
        {"version",
         [](App& app) { app.options_.open_browser(app.engine().client()->api() + "/addons"); }},
        {"quit", [](App& app) { (void)app.quit(); }},
    };
    const auto action = actions.find(id);
    // An id that no item owns, the empty one included, is ignored.
    if (action == actions.end()) {
        return;
    }
    try {
        action->second(*this);
    } catch (const std::exception& error) {
        // Runs on the tray's own thread: a failure must not end the tray.
        print("menu " + id + ": " + error.what());
    }
}

} // namespace kestrune::app
