# kestrune_add_tests(<program> <label> [PREFIX <prefix>] [DISCOVERY_TIMEOUT <s>]
#                    [ENVIRONMENT <VAR=value>...] [RESOURCE_LOCK <name>...])
# Registers every case of a GoogleTest program with CTest under <label> ("unit"
# runs without outside processes and again under the sanitizers, "integration"
# starts the reference service, ffmpeg, OBS or the helper). Parameter values
# never enter the names: each table names its rows, so a name stays the same
# from build to build.
function(kestrune_add_tests program label)
    cmake_parse_arguments(PARSE_ARGV 2 arg "" "PREFIX;DISCOVERY_TIMEOUT" "ENVIRONMENT;RESOURCE_LOCK")
    set(options NO_PRETTY_VALUES)
    if(arg_PREFIX)
        list(APPEND options TEST_PREFIX ${arg_PREFIX})
    endif()
    if(arg_DISCOVERY_TIMEOUT)
        list(APPEND options DISCOVERY_TIMEOUT ${arg_DISCOVERY_TIMEOUT})
    endif()
    set(properties LABELS ${label})
    if(arg_ENVIRONMENT)
        list(APPEND properties ENVIRONMENT "${arg_ENVIRONMENT}")
    endif()
    if(arg_RESOURCE_LOCK)
        list(APPEND properties RESOURCE_LOCK "${arg_RESOURCE_LOCK}")
    endif()
    gtest_discover_tests(${program} ${options} PROPERTIES ${properties})
endfunction()
