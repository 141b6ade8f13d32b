# What sits beside the library for hosts of other compilers and languages.
include(GNUInstallDirs)

add_subdirectory(src/c_api)
if(KELMOR_BUILD_TOOLS)
    add_subdirectory(examples/c)
    if(TARGET dist)
        add_dependencies(dist kelmor_c kelmor-c-listen)
    endif()
endif()
# The language packages' native bundle and the Python wheel (before the tests that install it).
if(PROJECT_IS_TOP_LEVEL AND KELMOR_BUILD_TOOLS)
    include(cmake/NativeBundle.cmake)
endif()
if(KELMOR_BUILD_TESTS)
    add_subdirectory(tests/hosts)
endif()

# The bindings' sources, for the SDK archives: share/kelmor/python (pip install it) and
# share/kelmor/csharp (compile Kelmor.cs into the host).
install(DIRECTORY "${PROJECT_SOURCE_DIR}/bindings/python/"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/kelmor/python"
    PATTERN "__pycache__" EXCLUDE
    PATTERN "*.egg-info" EXCLUDE
    PATTERN "build" EXCLUDE
    PATTERN "tests" EXCLUDE)
install(FILES "${PROJECT_SOURCE_DIR}/bindings/csharp/Kelmor.cs"
    "${PROJECT_SOURCE_DIR}/bindings/csharp/Sample.cs"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/kelmor/csharp")

# Shared objects carry their ABI in the name: libkelmor.so.0.1 (changes while the version is 0.x
# may break hosts at each minor version, as the CMake package's SameMinorVersion says).
if(NOT WIN32)
    if(PROJECT_VERSION_MAJOR EQUAL 0)
        set(KELMOR_SOVERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")
    else()
        set(KELMOR_SOVERSION "${PROJECT_VERSION_MAJOR}")
    endif()
    set_target_properties(kelmor kelmor_c PROPERTIES
        VERSION "${PROJECT_VERSION}"
        SOVERSION "${KELMOR_SOVERSION}")
endif()

if(PROJECT_IS_TOP_LEVEL)
    include("${CMAKE_CURRENT_LIST_DIR}/Packaging.cmake")
endif()
