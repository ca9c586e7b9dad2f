# kestrune_add_tests(<program> <label> [PREFIX <prefix>] [DISCOVERY_TIMEOUT <s>]
#                    [ENVIRONMENT <VAR=value>...] [RESOURCE_LOCK <name>...] [RUN_SERIAL])
# Registers every case of a GoogleTest program with CTest under <label> ("unit"
# runs without outside processes and again under the sanitizers, "integration"
# starts the reference service, ffmpeg, OBS or the helper). Parameter values
# never enter the names: each table names its rows, so a name stays the same
# from build to build. RUN_SERIAL runs each case alone: see
# KESTRUNE_REAL_OBS_PROPERTIES.
function(kestrune_add_tests program label)
    # A cross-compiled program cannot list its cases at build time; a script
    # runs those (scripts/windows/tests.sh).
    if(CMAKE_CROSSCOMPILING)
        return()
    endif()
    cmake_parse_arguments(PARSE_ARGV 2 arg "RUN_SERIAL" "PREFIX;DISCOVERY_TIMEOUT" "ENVIRONMENT;RESOURCE_LOCK")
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
    if(arg_RUN_SERIAL)
        list(APPEND properties RUN_SERIAL TRUE)
    endif()
    gtest_discover_tests(${program} ${options} PROPERTIES ${properties})
endfunction()

# The tests that drive a real OBS Studio run one at a time, with nothing beside
# them: OBS renders in software and the reference service encodes 1080x1920
# Shorts, each taking whole cores, and next to the rest of the suite their
# waits for a Short ran out on a busy machine.
set(KESTRUNE_REAL_OBS_PROPERTIES LABELS "integration" RUN_SERIAL TRUE)

# kestrune_program_path(<variable> <target>)
# The path a test program starts <target> by: a cross build's tests run under
# Wine, which sees the build folder through its Z: drive.
function(kestrune_program_path variable target)
    if(WIN32 AND CMAKE_CROSSCOMPILING)
        set(${variable} "Z:$<TARGET_FILE:${target}>" PARENT_SCOPE)
    else()
        set(${variable} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
    endif()
endfunction()
