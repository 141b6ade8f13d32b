# The native bundle: what a language package carries so that it listens after one install, with
# no library folder to pass and no other download. One flat folder, the same on every platform:
#   the library and kelmor_c (libkelmor.so.0.1, libkelmor_c.so / kelmor.dll, kelmor_c.dll) and
#   the engine's libraries, stripped;
#   sherpa-onnx/, the model laid out with its default keywords, plus tokens.txt and bpe.model so
#   that keywords given as text can be packed at run time;
#   kelmor-pack, which packs them (`kelmor-pack cache`), with what it loads (libsentencepiece on
#   Linux);
#   licenses/, the notices of what is in it.
# The Python wheel and the npm tarball copy it whole.
set(KELMOR_NATIVE_BUNDLE_DIR "${PROJECT_BINARY_DIR}/native-bundle")
if(NOT KELMOR_HAVE_MODEL_LAYOUT OR NOT TARGET kelmor-pack OR NOT TARGET kelmor_c
   OR KELMOR_SANITIZE)
    return()
endif()
set(_bundle_stamp "${KELMOR_NATIVE_BUNDLE_DIR}.stamp")
if(WIN32)
    set(_bundle_libraries "$<TARGET_FILE:kelmor>" "$<TARGET_FILE:kelmor_c>")
else()
    # Under the names the loader asks for: libkelmor.so.0.1 (what kelmor_c needs), libkelmor_c.so.
    set(_bundle_libraries "$<TARGET_SONAME_FILE:kelmor>" "$<TARGET_LINKER_FILE:kelmor_c>")
endif()
set(_bundle_extra)
set(_bundle_notices)
if(NOT WIN32)
    # kelmor-pack's SentencePiece, from the system it was built on.
    find_library(KELMOR_SENTENCEPIECE_LIBRARY NAMES libsentencepiece.so.0 sentencepiece REQUIRED)
    set(_bundle_extra "${KELMOR_SENTENCEPIECE_LIBRARY}")
    # Its package's notice, from usr/share/doc beside the usr/lib/<multiarch> folder it came from
    # (the system's, or the arm64 package setup.sh unpacked).
    get_filename_component(_sentencepiece_usr "${KELMOR_SENTENCEPIECE_LIBRARY}" DIRECTORY)
    get_filename_component(_sentencepiece_usr "${_sentencepiece_usr}/../.." ABSOLUTE)
    set(_bundle_notices "${_sentencepiece_usr}/share/doc/libsentencepiece0/copyright")
endif()
# Lists without empty items: the Windows build has no extra library or notice.
set(_bundle_files ${_bundle_libraries} ${SHERPA_ONNX_RUNTIME_FILES} ${_bundle_extra})
set(_bundle_notice_files "${KELMOR_MODEL_DIR}/NOTICE" "${KELMOR_MODEL_DIR}/LICENSE"
    "${SPEEXDSP_DIR}/COPYING" ${_bundle_notices})
add_custom_command(
    OUTPUT "${_bundle_stamp}"
    COMMAND "${CMAKE_COMMAND}"
            -D "BUNDLE=${KELMOR_NATIVE_BUNDLE_DIR}"
            -D "OUTPUT_DIR=${KELMOR_OUTPUT_DIR}"
            -D "LIBRARIES=${_bundle_files}"
            -D "PROGRAM=$<TARGET_FILE:kelmor-pack>"
            -D "MODEL_DIR=${KELMOR_MODEL_DIR}"
            -D "NOTICES=${_bundle_notice_files}"
            -D "STRIP=${CMAKE_STRIP}"
            -D "STAMP=${_bundle_stamp}"
            -P "${PROJECT_SOURCE_DIR}/cmake/stage_native_bundle.cmake"
    DEPENDS kelmor kelmor_c kelmor-pack kelmor_model_layout sherpa_onnx_runtime
            "${PROJECT_SOURCE_DIR}/cmake/stage_native_bundle.cmake"
            "${KELMOR_MODEL_DIR}/tokens.txt" "${KELMOR_MODEL_DIR}/bpe.model"
    COMMENT "Gathering the native bundle for the language packages"
    VERBATIM)
add_custom_target(kelmor_native_bundle ALL DEPENDS "${_bundle_stamp}")

# The Python wheel for this platform, carrying the bundle (bindings/python/backend): installed
# into any virtual environment, it listens with no other folder. packages/python/ in the build.
# The backend tags a wheel for the system it runs on; a cross build for Linux names its target
# (linux_aarch64). The Windows cross build makes none.
set(_python_platform_args "")
if(CMAKE_CROSSCOMPILING)
    if(WIN32)
        return()
    endif()
    string(TOLOWER "linux_${CMAKE_SYSTEM_PROCESSOR}" _python_platform)
    set(_python_platform_args --platform "${_python_platform}")
endif()
find_package(Python3 3.8 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
    message(STATUS "No Python 3 interpreter: no Python wheel")
    return()
endif()
set(KELMOR_PYTHON_WHEEL_DIR "${CMAKE_BINARY_DIR}/packages/python")
set(_python_source "${PROJECT_SOURCE_DIR}/bindings/python")
file(GLOB _python_package_files CONFIGURE_DEPENDS "${_python_source}/kelmor/*.py")
add_custom_command(
    OUTPUT "${KELMOR_PYTHON_WHEEL_DIR}.stamp"
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "${KELMOR_PYTHON_WHEEL_DIR}"
    COMMAND "${Python3_EXECUTABLE}" "${_python_source}/backend/kelmor_backend.py"
            --native "${KELMOR_NATIVE_BUNDLE_DIR}" --out "${KELMOR_PYTHON_WHEEL_DIR}"
            ${_python_platform_args}
    COMMAND "${CMAKE_COMMAND}" -E touch "${KELMOR_PYTHON_WHEEL_DIR}.stamp"
    DEPENDS "${_bundle_stamp}" ${_python_package_files} "${_python_source}/pyproject.toml"
            "${_python_source}/README.md" "${_python_source}/backend/kelmor_backend.py"
    COMMENT "Building the Python wheel with the native bundle"
    VERBATIM)
add_custom_target(kelmor_python_wheel ALL DEPENDS "${KELMOR_PYTHON_WHEEL_DIR}.stamp")
