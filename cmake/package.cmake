# The release: `cmake --build <build> --target release` (what rig/package runs) lays out what the
# install rules name and writes, in <build>/dist, quarn-<version>-win64.zip for Windows,
# quarn_<version>_amd64.deb for Debian and SHA256SUMS for both.
set(QUARN_RELEASE_NAME quarn-${PROJECT_VERSION}-win64)

install(TARGETS quarn RUNTIME DESTINATION . COMPONENT release)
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

# The Debian package (component deb, laid out under usr/): the executables and profiles, the
# launcher, the menu entry and its icons; deb_release.cmake adds the manual page, the changelog and
# the control files. The executables are data to Wine, so they are not marked executable.
if(TARGET quarn-sim AND TARGET quarn-portreg)
    install(TARGETS quarn quarn-sim quarn-portreg RUNTIME DESTINATION lib/quarn COMPONENT deb)
    install(FILES sim/profiles/default.txt sim/profiles/second.txt sim/profiles/cutname.txt
                  sim/profiles/novalues.txt DESTINATION share/quarn/profiles COMPONENT deb)
    install(PROGRAMS linux/quarn DESTINATION bin COMPONENT deb)
    install(FILES linux/quarn.desktop DESTINATION share/applications COMPONENT deb)
    install(FILES res/quarn.svg DESTINATION share/icons/hicolor/scalable/apps COMPONENT deb)
    foreach(size 16 24 32 48 256)
        install(FILES ${QUARN_ICON_DIR}/quarn-${size}.png DESTINATION share/icons/hicolor/${size}x${size}/apps
                RENAME quarn.png COMPONENT deb)
    endforeach()
    install(FILES linux/copyright DESTINATION share/doc/quarn COMPONENT deb)
    find_program(QUARN_DPKG_DEB dpkg-deb)
endif()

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
        COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_BINARY_DIR}/release/deb
        COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --component deb
                --prefix ${CMAKE_BINARY_DIR}/release/deb/usr
        COMMAND ${CMAKE_COMMAND} -DSTAGE=${CMAKE_BINARY_DIR}/release/deb -DDIST=${CMAKE_BINARY_DIR}/dist
                -DSOURCE=${CMAKE_SOURCE_DIR} -DVERSION=${PROJECT_VERSION} -DDPKG_DEB=${QUARN_DPKG_DEB}
                -P ${CMAKE_SOURCE_DIR}/cmake/deb_release.cmake
        DEPENDS quarn quarn-sim quarn-portreg quarn_res
        VERBATIM)
endif()
