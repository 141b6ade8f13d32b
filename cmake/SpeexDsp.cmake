# speexdsp's preprocessor (noise suppression), built from its source into the library for the
# optional audio front end: the same code on Linux and Windows, no library to find at run time.
# scripts/setup.sh fetches the source (scripts/speexdsp.lock). Only the preprocessor and what it
# calls are compiled: the echo canceller's residual is referenced by it, the resampler and the
# jitter buffer are not.
set(SPEEXDSP_DIR "${PROJECT_SOURCE_DIR}/third_party/speexdsp" CACHE PATH
    "Folder holding the speexdsp source (scripts/setup.sh fills it)")
if(NOT EXISTS "${SPEEXDSP_DIR}/libspeexdsp/preprocess.c")
    message(FATAL_ERROR "speexdsp source not found in ${SPEEXDSP_DIR}; run scripts/setup.sh first")
endif()

add_library(kelmor_speexdsp STATIC
    "${SPEEXDSP_DIR}/libspeexdsp/preprocess.c"
    "${SPEEXDSP_DIR}/libspeexdsp/filterbank.c"
    "${SPEEXDSP_DIR}/libspeexdsp/fftwrap.c"
    "${SPEEXDSP_DIR}/libspeexdsp/smallft.c"
    "${SPEEXDSP_DIR}/libspeexdsp/mdf.c"
)
target_include_directories(kelmor_speexdsp
    PRIVATE "${PROJECT_SOURCE_DIR}/cmake/speexdsp/private"
    PUBLIC "${SPEEXDSP_DIR}/include" "${PROJECT_SOURCE_DIR}/cmake/speexdsp/public")
target_compile_definitions(kelmor_speexdsp PRIVATE HAVE_CONFIG_H)
# Not our code: its warnings are upstream's.
target_compile_options(kelmor_speexdsp PRIVATE -w)
if(NOT WIN32)
    target_link_libraries(kelmor_speexdsp PUBLIC m)
endif()
set_target_properties(kelmor_speexdsp PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    C_VISIBILITY_PRESET hidden)
