// Small helpers every handler uses: JSON replies, bearer auth, absolute URLs, escaping.
#pragma once

#include "service.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace refsvc {

void reply_json(httplib::Response& res, int status, const nlohmann::json& body);
void reply_error(httplib::Response& res, int status, const std::string& message);

// The JSON object in the body, or nothing (and a 400 reply already written).
std::optional<nlohmann::json> json_body(const httplib::Request& req, httplib::Response& res);

// The linked, unrevoked device behind the bearer token, or nothing (and a 401 written).
std::optional<Device> authenticate(Service& svc, const httplib::Request& req,
                                   httplib::Response& res);

// Scheme and authority the client used to reach us (the Host header), else our own.
std::string origin(const Service& svc, const httplib::Request& req);

// A path on this server, made absolute when `absolute` asks for it.
std::string link(const Service& svc, const httplib::Request& req, const std::string& path,
                 bool absolute);

std::string html_escape(const std::string& text);

// Whether `key` is one of `keys`.
bool offered(const std::vector<std::string>& keys, const std::string& key);

} // namespace refsvc

namespace refsvc {

// Streams a file from disk; with `chunked` the reply has no Content-Length.
void serve_file(httplib::Response& res, const std::filesystem::path& path,
                const std::string& content_type, bool chunked = false);

} // namespace refsvc
