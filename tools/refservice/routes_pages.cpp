// The web pages a person opens: device approval, chat consent and the add-on page.
#include "http_util.hpp"

namespace refsvc {

namespace {

// Escapes the title, which it uses twice, but inserts the body as it is. Callers must therefore
// run html_escape on each outside value they put into the body.
std::string page(const std::string& title, const std::string& body) {
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
           html_escape(title) +
           "</title>\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "</head>\n<body>\n<h1>" +
           html_escape(title) + "</h1>\n" + body + "</body>\n</html>\n";
}

void reply_html(httplib::Response& res, int status, const std::string& html) {
    res.status = status;
    res.set_content(html, "text/html; charset=utf-8");
}

// Builds one list item per device that is not revoked, each with its own small form that posts the
// hidden device_id to /device/revoke.
std::string device_list(Service& svc) {
    std::string rows;
    for (const Device& d : svc.store.devices()) {
        if (d.revoked)
            continue;
        rows += "<li>" + html_escape(d.name) + " (@" + html_escape(d.login) +
                ") <form method=\"post\" action=\"/device/revoke\">"
                "<input type=\"hidden\" name=\"device_id\" value=\"" +
                html_escape(d.id) + "\"><button type=\"submit\" id=\"revoke-" + html_escape(d.id) +
                "\">Revoke</button></form></li>\n";
    }
    // With no devices left to show, the heading and the empty list are dropped as well.
    return rows.empty() ? "" : "<h2>Linked devices</h2>\n<ul>\n" + rows + "</ul>\n";
}

// Shows the approval form without deciding anything; the decision needs the POST that device_post
// handles. Opened without a code, the page has no note and an empty field.
void device_get(Service& svc, const httplib::Request& req, httplib::Response& res) {
    const std::string code = req.get_param_value("user_code");
    std::string note;
    if (!code.empty()) {
        // The note shows the name the device gave itself, so the person can tell what is being
        // approved. That name comes from the client, hence the escaping.
        const auto c = svc.store.code_by_user_code(code);
        note = c ? "<p id=\"device-name\">Device: " + html_escape(c->name) + "</p>\n"
                 : "<p id=\"unknown\">This code is not known.</p>\n";
    }
    // Both buttons are named "action", and a browser sends only the value of the one pressed. The
    // typed or linked code is escaped because it goes into an attribute.
    reply_html(res, 200,
               page("Connect a device",
                    "<p>Check that the code matches the one your computer shows.</p>\n" + note +
                        "<form method=\"post\" action=\"/device\">\n"
                        "<label for=\"user_code\">Code</label>\n"
                        "<input id=\"user_code\" name=\"user_code\" value=\"" +
                        html_escape(code) +
                        "\" autocomplete=\"off\">\n"
                        "<button type=\"submit\" id=\"approve\" name=\"action\" "
                        "value=\"approve\">Approve</button>\n"
                        "<button type=\"submit\" id=\"deny\" name=\"action\" "
                        "value=\"deny\">Deny</button>\n</form>\n" +
                        device_list(svc)));
}

void device_post(Service& svc, const httplib::Request& req, httplib::Response& res) {
    const std::string code = req.get_param_value("user_code");
    // Only an explicit "deny" refuses; a form sent without an action counts as approval.
    const bool approve = req.get_param_value("action") != "deny";
    // The device is tied to the login in the settings, since the form asks for none. A false
    // result covers unknown, used and expired codes alike, so one message names the three.
    if (!svc.store.decide_code(code, approve, svc.settings.get().login)) {
        reply_html(res, 400,
                   page("Code not accepted",
                        "<p id=\"result\">The code is unknown, already used or expired.</p>\n"
                        "<p><a href=\"/device\">Try again</a></p>\n"));
        return;
    }
    reply_html(res, 200,
               page(approve ? "Device connected" : "Device refused",
                    approve ? "<p id=\"result\">Done. You can go back to your computer.</p>\n"
                            : "<p id=\"result\">The device was not connected.</p>\n"));
}

void revoke_post(Service& svc, const httplib::Request& req, httplib::Response& res) {
    // A missing device_id arrives as an empty string and is looked up like any other id; a false
    // result becomes the 404 page.
    const bool ok = svc.store.revoke_device(req.get_param_value("device_id"));
    reply_html(
        res, ok ? 200 : 404,
        page(ok ? "Device revoked" : "No such device", "<p><a href=\"/device\">Back</a></p>\n"));
}

// The form has no login field, so pressing the button makes consent_post take its branch for an
// empty login.
void consent_get(httplib::Response& res) {
    reply_html(res, 200,
               page("Allow Kestrune to read your Twitch chat",
                    "<p>Kestrune watches your chat for the clip command of you and your "
                    "moderators.</p>\n<form method=\"post\" action=\"/consent\">\n"
                    "<button type=\"submit\" id=\"grant\">Allow</button>\n</form>\n"));
}

// Without a login, access is granted through grant_chat_all; with one, only that login's entry is
// changed.
void consent_post(Service& svc, const httplib::Request& req, httplib::Response& res) {
    const std::string login = req.get_param_value("login");
    if (login.empty()) {
        svc.store.grant_chat_all();
    } else {
        // Reads the entry, changes the one flag and writes it back, so the other settings of the
        // chat command are kept.
        ChatCommand chat = svc.store.chat(login);
        chat.granted = true;
        svc.store.set_chat(login, chat);
    }
    reply_html(res, 200,
               page("Chat access allowed",
                    "<p id=\"result\">Kestrune may now read your chat. The command switches on by "
                    "itself.</p>\n"));
}

// Fixed text that needs no service state; it is served for both /addons and the root path.
void addons_get(httplib::Response& res) {
    reply_html(res, 200,
               page("Kestrune add-on",
                    "<p>Press a hotkey during your stream and get a captioned vertical Short of "
                    "the last moments.</p>\n<ul>\n"
                    "<li><a href=\"/device\">Connect or revoke a device</a></li>\n"
                    "<li><a href=\"/consent\">Allow the chat command</a></li>\n</ul>\n"));
}

} // namespace

// The handlers that use svc hold it by reference, so it must outlive the server. GET routes show a
// page and POST routes make the change, so merely following a link approves or revokes nothing.
void add_page_routes(httplib::Server& srv, Service& svc) {
    srv.Get("/device", [&svc](const httplib::Request& req, httplib::Response& res) {
        device_get(svc, req, res);
    });
    srv.Post("/device", [&svc](const httplib::Request& req, httplib::Response& res) {
        device_post(svc, req, res);
    });
    srv.Post("/device/revoke", [&svc](const httplib::Request& req, httplib::Response& res) {
        revoke_post(svc, req, res);
    });
    srv.Get("/consent", [](const httplib::Request&, httplib::Response& res) { consent_get(res); });
    srv.Post("/consent", [&svc](const httplib::Request& req, httplib::Response& res) {
        consent_post(svc, req, res);
    });
    srv.Get("/addons", [](const httplib::Request&, httplib::Response& res) { addons_get(res); });
    srv.Get("/", [](const httplib::Request&, httplib::Response& res) { addons_get(res); });
}

} // namespace refsvc
