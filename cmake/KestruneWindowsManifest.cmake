# Embeds the application manifest (cmake/windows/app.manifest.in) in a Windows
# program as its resource 1 of type RT_MANIFEST, which Windows reads at start.
function(kestrune_embed_manifest target)
    if(NOT WIN32)
        return()
    endif()
    set(KESTRUNE_MANIFEST_NAME "${target}")
    set(manifest "${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest")
    configure_file("${PROJECT_SOURCE_DIR}/cmake/windows/app.manifest.in" "${manifest}" @ONLY)
    set(resource "${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest.rc")
    file(WRITE "${resource}" "1 24 \"${manifest}\"\n")
    target_sources(${target} PRIVATE "${resource}")
endfunction()
