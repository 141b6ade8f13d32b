# What both shared libraries (the product and the plain C interface beside it) need alike:
# - hidden symbols unless exported on purpose, and no undefined symbol left for the host to fill;
# - on Linux, the run path `$ORIGIN`, so each finds the other and the engine libraries beside it
#   wherever the folder is copied;
# - on Windows, no `lib` prefix (`kelmor.dll`, `kelmor_c.dll`);
# - under mingw-w64, the export list `<target>.def`, installed with the import libraries, for
#   hosts whose linker makes its own import library from it (MSVC: `lib /def:kelmor_c.def`).
function(kelmor_shared_library target)
    set_target_properties(${target} PROPERTIES
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)
    if(WIN32)
        set_target_properties(${target} PROPERTIES PREFIX "")
    else()
        target_link_options(${target} PRIVATE "-Wl,--no-undefined")
        set_target_properties(${target} PROPERTIES
            BUILD_WITH_INSTALL_RPATH ON
            INSTALL_RPATH "\$ORIGIN")
    endif()
    if(MINGW)
        set(def "${CMAKE_CURRENT_BINARY_DIR}/${target}.def")
        target_link_options(${target} PRIVATE "-Wl,--output-def,${def}")
        install(FILES "${def}" DESTINATION "${CMAKE_INSTALL_LIBDIR}")
    endif()
endfunction()
