# Lays the npm package out in a folder for `npm pack`: the JavaScript, the types, the README and
# the addon under prebuilds/PLATFORM/, with the project's version in package.json. With BUNDLE,
# the native bundle (cmake/NativeBundle.cmake) goes beside the addon: the libraries, the model
# laid out with its default keywords, kelmor-pack and the licences, as the package loads them.
#
#   cmake -DSOURCE=DIR -DSTAGE=DIR -DADDON=FILE -DPLATFORM=linux-x64 -DVERSION=X.Y.Z
#         [-DBUNDLE=DIR] [-DSTRIP=PROGRAM] -P stage.cmake
file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${STAGE}/prebuilds/${PLATFORM}")
file(COPY "${SOURCE}/index.js" "${SOURCE}/index.mjs" "${SOURCE}/index.d.ts" "${SOURCE}/README.md"
    "${SOURCE}/bin" DESTINATION "${STAGE}")
if(BUNDLE)
    file(GLOB bundled "${BUNDLE}/*")
    file(COPY ${bundled} DESTINATION "${STAGE}/prebuilds/${PLATFORM}")
endif()
file(COPY_FILE "${ADDON}" "${STAGE}/prebuilds/${PLATFORM}/kelmor.node")
if(STRIP)
    execute_process(COMMAND "${STRIP}" --strip-unneeded "${STAGE}/prebuilds/${PLATFORM}/kelmor.node"
        COMMAND_ERROR_IS_FATAL ANY)
endif()
file(READ "${SOURCE}/package.json" manifest)
string(REGEX REPLACE "\"version\": *\"[^\"]*\"" "\"version\": \"${VERSION}\"" manifest
    "${manifest}")
string(JSON staged GET "${manifest}" version)
if(NOT staged STREQUAL VERSION)
    message(FATAL_ERROR "package.json: no \"version\" to set to ${VERSION}")
endif()
file(WRITE "${STAGE}/package.json" "${manifest}")
