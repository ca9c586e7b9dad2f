# One place for the compiler flags every target of ours shares.
option(KESTRUNE_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)
option(KESTRUNE_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(KESTRUNE_SANITIZE_THREAD "Build with ThreadSanitizer" OFF)

add_library(kestrune_warnings INTERFACE)
target_compile_options(kestrune_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
    -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
if(KESTRUNE_WARNINGS_AS_ERRORS)
    target_compile_options(kestrune_warnings INTERFACE -Werror)
endif()

if(KESTRUNE_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()

if(KESTRUNE_SANITIZE_THREAD)
    if(KESTRUNE_SANITIZE)
        message(FATAL_ERROR "ThreadSanitizer and AddressSanitizer cannot be combined")
    endif()
    # Boost.Asio fences its handlers with atomic_thread_fence, which GCC warns
    # ThreadSanitizer does not model; its sockets are used from one thread each.
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
    add_link_options(-fsanitize=thread)
endif()
