# The release for Windows: `cmake --build <build> --target release` (what rig/package runs) lays out
# what the install rules name and writes <build>/dist/quarn-<version>-win64.zip and SHA256SUMS.
set(QUARN_RELEASE_NAME quarn-${PROJECT_VERSION}-win64)

install(TARGETS quarn RUNTIME DESTINATION . COMPONENT release)
install(TARGETS quarn-read RUNTIME DESTINATION . COMPONENT release)
if(TARGET quarn-sim)
    install(TARGETS quarn-sim RUNTIME DESTINATION . COMPONENT release)
    install(FILES sim/profiles/default.txt sim/profiles/second.txt sim/profiles/cutname.txt
                  sim/profiles/novalues.txt DESTINATION profiles COMPONENT release)
endif()
# A text for Windows: CRLF line ends, UTF-8 with a byte order mark so that every editor there reads
# the umlauts.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/LIESMICH.txt)
file(READ ${CMAKE_SOURCE_DIR}/docs/LIESMICH.txt liesmich)
string(ASCII 239 187 191 utf8_bom)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/release/LIESMICH.txt CONTENT "${utf8_bom}${liesmich}" @ONLY
     NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_BINARY_DIR}/release/LIESMICH.txt DESTINATION . COMPONENT release)

if(TARGET quarn-sim)
    # CMake's own archive writer (CPack's ZIP generator, cmake -E tar) stores every file's access
    # and change times, which no build can fix; Info-ZIP's zip -X stores the modification time
    # and the mode only, and those are set here.
    find_program(QUARN_ZIP zip)
    add_custom_target(release
        COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_BINARY_DIR}/release/${QUARN_RELEASE_NAME}
        COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --component release
                --prefix ${CMAKE_BINARY_DIR}/release/${QUARN_RELEASE_NAME}
        COMMAND ${CMAKE_COMMAND} -DSTAGE=${CMAKE_BINARY_DIR}/release -DNAME=${QUARN_RELEASE_NAME}
                -DDIST=${CMAKE_BINARY_DIR}/dist -DSOURCE=${CMAKE_SOURCE_DIR} -DZIP=${QUARN_ZIP}
                -P ${CMAKE_SOURCE_DIR}/cmake/zip_release.cmake
        DEPENDS quarn quarn-read quarn-sim
        VERBATIM)
endif()
