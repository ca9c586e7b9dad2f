# The Windows cross build's libraries, without pkg-config: libcurl (Schannel)
# and GoogleTest from the dependency cache that scripts/windows/deps.sh fills,
# and the header-only libraries from Debian's packages through the cache's
# "headers" folder, which holds links to just those (never all of /usr/include).
set(KESTRUNE_WINDOWS_PREFIX "" CACHE PATH "Install prefix of the Windows dependencies")
if(NOT EXISTS "${KESTRUNE_WINDOWS_PREFIX}/lib/libcurl.a")
    message(FATAL_ERROR "No Windows dependencies in '${KESTRUNE_WINDOWS_PREFIX}': "
                        "run scripts/windows/deps.sh first")
endif()
set(headers "${KESTRUNE_WINDOWS_PREFIX}/headers")

add_library(CURL::libcurl STATIC IMPORTED GLOBAL)
set_target_properties(CURL::libcurl PROPERTIES
    IMPORTED_LOCATION "${KESTRUNE_WINDOWS_PREFIX}/lib/libcurl.a"
    INTERFACE_INCLUDE_DIRECTORIES "${KESTRUNE_WINDOWS_PREFIX}/include"
    INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
    INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;secur32;advapi32;iphlpapi")

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${headers}")

add_library(CLI11::CLI11 INTERFACE IMPORTED GLOBAL)
set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${headers}")

# Debian's spdlog uses the separate fmt; both header-only here.
add_library(spdlog::spdlog INTERFACE IMPORTED GLOBAL)
set_target_properties(spdlog::spdlog PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${headers}"
    INTERFACE_COMPILE_DEFINITIONS "SPDLOG_FMT_EXTERNAL;FMT_HEADER_ONLY")

add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
set_target_properties(Boost::headers PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${headers}"
    INTERFACE_COMPILE_DEFINITIONS "_WIN32_WINNT=0x0A00"
    INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")

list(APPEND CMAKE_PREFIX_PATH "${KESTRUNE_WINDOWS_PREFIX}")
