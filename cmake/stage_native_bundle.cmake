# Gathers the native bundle (cmake/NativeBundle.cmake) into BUNDLE.
#
#   cmake -DBUNDLE=DIR -DOUTPUT_DIR=DIR -DLIBRARIES=FILE;... -DPROGRAM=FILE -DMODEL_DIR=DIR
#         -DNOTICES=FILE;... [-DSTRIP=PROGRAM] -DSTAMP=FILE -P stage_native_bundle.cmake
#
# Libraries are copied as files under the names given (wheels and tarballs carry no links). The
# model layout is the one the build made beside the library.
file(REMOVE_RECURSE "${BUNDLE}")
file(MAKE_DIRECTORY "${BUNDLE}/licenses")
foreach(library IN LISTS LIBRARIES)
    get_filename_component(name "${library}" NAME)
    file(REAL_PATH "${library}" real)
    file(COPY_FILE "${real}" "${BUNDLE}/${name}")
    # Symbols the packages do not need: our own libraries', and the engine's on Linux (about a
    # fifth of onnxruntime). The engine's DLLs come without them.
    if(STRIP AND (name MATCHES "kelmor" OR NOT name MATCHES "\\.dll$"))
        execute_process(COMMAND "${STRIP}" --strip-unneeded "${BUNDLE}/${name}"
            COMMAND_ERROR_IS_FATAL ANY)
    endif()
endforeach()
get_filename_component(program "${PROGRAM}" NAME)
file(COPY_FILE "${PROGRAM}" "${BUNDLE}/${program}")
if(STRIP)
    execute_process(COMMAND "${STRIP}" --strip-unneeded "${BUNDLE}/${program}"
        COMMAND_ERROR_IS_FATAL ANY)
endif()
file(COPY "${OUTPUT_DIR}/sherpa-onnx" DESTINATION "${BUNDLE}")
file(COPY "${MODEL_DIR}/tokens.txt" "${MODEL_DIR}/bpe.model" DESTINATION "${BUNDLE}/sherpa-onnx")
foreach(notice IN LISTS NOTICES)
    get_filename_component(name "${notice}" NAME)
    get_filename_component(from "${notice}" DIRECTORY)
    get_filename_component(from "${from}" NAME)
    file(COPY_FILE "${notice}" "${BUNDLE}/licenses/${from}-${name}")
endforeach()
file(TOUCH "${STAMP}")
