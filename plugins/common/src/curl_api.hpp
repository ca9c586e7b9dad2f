// The libcurl functions the HTTP layer calls. On Linux libcurl is loaded on
// the first request rather than with the program: it brings two dozen
// libraries, and helper runs that never touch the network (--recent,
// --unlink) would otherwise spend most of their start-up loading them.
#pragma once

#include <curl/curl.h>

namespace kestrune::http {

struct CurlApi {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_reset) easy_reset = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
};

// The functions, with curl_global_init done once. Throws TransportError when
// libcurl cannot be loaded.
const CurlApi& curl();

} // namespace kestrune::http
