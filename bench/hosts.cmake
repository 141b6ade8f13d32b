# Whole-process figures: the library as a host loads it against the simplest program that feeds
# the engine directly (scripts/bench.sh, scripts/keyword-scaling.sh), and the library loaded
# from a laid-out folder in the accuracy evaluation (scripts/eval.sh).
if(NOT WIN32)
    find_package(ALSA REQUIRED)
    add_executable(kelmor-minimal-host minimal_host.cpp)
    target_compile_definitions(kelmor-minimal-host PRIVATE KELMOR_MODEL_DIR="${KELMOR_MODEL_DIR}")
    target_link_libraries(kelmor-minimal-host PRIVATE SherpaOnnx::c_api ALSA::ALSA)
    target_include_directories(kelmor-minimal-host PRIVATE
        "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/tests/support")
    set_target_properties(kelmor-minimal-host PROPERTIES BUILD_RPATH "${KELMOR_OUTPUT_DIR}")
    add_dependencies(kelmor-minimal-host sherpa_onnx_runtime)
    kelmor_warnings(kelmor-minimal-host)

    add_executable(kelmor-phrase-pieces phrase_pieces.cpp)
    target_link_libraries(kelmor-phrase-pieces PRIVATE kelmor_pack_lib)
    kelmor_warnings(kelmor-phrase-pieces)

    add_executable(kelmor-process-bench
        process_bench.cpp
        "${PROJECT_SOURCE_DIR}/tests/integration/audio_env.cpp")
    target_include_directories(kelmor-process-bench PRIVATE
        "${PROJECT_SOURCE_DIR}/tests/integration" "${PROJECT_SOURCE_DIR}/src"
        "${PROJECT_SOURCE_DIR}/tests/support")
    target_compile_definitions(kelmor-process-bench PRIVATE
        KELMOR_MODEL_DIR="${KELMOR_MODEL_DIR}"
        KELMOR_LIBRARY_DIR="$<TARGET_FILE_DIR:kelmor>"
        KELMOR_LISTEN="$<TARGET_FILE:kelmor-listen>"
        KELMOR_MINIMAL_HOST="$<TARGET_FILE:kelmor-minimal-host>")
    target_link_libraries(kelmor-process-bench PRIVATE Threads::Threads)
    add_dependencies(kelmor-process-bench kelmor kelmor-listen kelmor-minimal-host)
    if(TARGET kelmor_model_layout)
        add_dependencies(kelmor-process-bench kelmor_model_layout)
    endif()
    kelmor_warnings(kelmor-process-bench)

    # The accuracy corpus through the library loaded with dlopen from a laid-out folder.
    add_executable(kelmor-eval-host
        eval_host.cpp
        "${PROJECT_SOURCE_DIR}/tests/integration/audio_env.cpp")
    target_include_directories(kelmor-eval-host PRIVATE
        "${PROJECT_SOURCE_DIR}/tests/integration" "${PROJECT_SOURCE_DIR}/include"
        "${PROJECT_SOURCE_DIR}/tools/common")
    target_link_libraries(kelmor-eval-host PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
    kelmor_warnings(kelmor-eval-host)
endif()
