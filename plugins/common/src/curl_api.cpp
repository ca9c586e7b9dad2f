#include "curl_api.hpp"

#include "kestrune/errors.hpp"
#include "kestrune/platform/shared_library.hpp"

namespace kestrune::http {
namespace {

bool load(CurlApi& api) {
#if defined(KESTRUNE_CURL_AT_RUNTIME)
    // As the curl program has them: libcurl binds its own functions at once,
    // while those of its two dozen dependencies (Kerberos, LDAP, RTMP, GnuTLS
    // for RTMP...) are bound when first called, which most never are.
    static const platform::SharedLibrary library("libcurl.so.4",
                                                 platform::SharedLibrary::Binding::at_first_call);
    return library.resolve("curl_global_init", api.global_init) &&
           library.resolve("curl_easy_init", api.easy_init) &&
           library.resolve("curl_easy_cleanup", api.easy_cleanup) &&
           library.resolve("curl_easy_reset", api.easy_reset) &&
           library.resolve("curl_easy_setopt", api.easy_setopt) &&
           library.resolve("curl_easy_perform", api.easy_perform) &&
           library.resolve("curl_easy_getinfo", api.easy_getinfo) &&
           library.resolve("curl_easy_strerror", api.easy_strerror);
#else
    api = CurlApi{&::curl_global_init,  &::curl_easy_init,    &::curl_easy_cleanup,
                  &::curl_easy_reset,   &::curl_easy_setopt,  &::curl_easy_perform,
                  &::curl_easy_getinfo, &::curl_easy_strerror};
    return true;
#endif
}

} // namespace

const CurlApi& curl() {
    // Initialised once and never cleaned up: requests may still run on other
    // threads while the process exits.
    static const CurlApi* const api = []() -> const CurlApi* {
        static CurlApi loaded;
        if (!load(loaded) || loaded.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            return nullptr;
        }
        return &loaded;
    }();
    if (api == nullptr) {
        throw TransportError(TransportKind::network, "libcurl could not be loaded");
    }
    return *api;
}

} // namespace kestrune::http
