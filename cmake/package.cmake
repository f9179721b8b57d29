# The release: `cmake --build <build> --target release` (what rig/package runs) lays out what the
# install rules name and writes, in <build>/dist, quarn-<version>-win64.zip for Windows,
# quarn_<version>_amd64.deb for Debian and SHA256SUMS for both.
set(QUARN_RELEASE_NAME quarn-${PROJECT_VERSION}-win64)
# The release target names what it packs. CPack's install step would otherwise build everything
# first, every test program included: in a fresh tree that was most of the release's time.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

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

# The Debian package, made by CPack's DEB generator from the component deb: the executables and
# profiles, the launcher, the menu entry and its icons, the copyright, and the manual page and
# changelog that deb_release.cmake gzips into release/deb-docs first (the changelog carries the
# commit's date). The executables are data to Wine, so they are not marked executable. CPack takes
# every time in the package from SOURCE_DATE_EPOCH, owners root, the files' modes from these rules
# (the folders' from the umask, which deb_release.cmake sets) and lists the files in name order,
# so the same commit gives the same bytes.
if(TARGET quarn-sim AND TARGET quarn-portreg)
    set(data_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    install(TARGETS quarn quarn-read quarn-sim quarn-portreg RUNTIME DESTINATION lib/quarn PERMISSIONS ${data_mode}
            COMPONENT deb)
    install(FILES sim/profiles/default.txt sim/profiles/second.txt sim/profiles/cutname.txt
                  sim/profiles/novalues.txt DESTINATION share/quarn/profiles COMPONENT deb)
    install(PROGRAMS linux/quarn linux/quarn-read DESTINATION bin COMPONENT deb)
    # The prefix work both launchers share, sourced from beside them, and their session, which
    # they run with python3.
    file(WRITE ${CMAKE_BINARY_DIR}/release/deb-version "${PROJECT_VERSION}\n")
    install(FILES linux/quarn-wine.sh linux/quarn_session.py DESTINATION lib/quarn PERMISSIONS ${data_mode}
            COMPONENT deb)
    install(FILES ${CMAKE_BINARY_DIR}/release/deb-version DESTINATION lib/quarn RENAME version
            PERMISSIONS ${data_mode} COMPONENT deb)
    install(FILES linux/quarn.desktop DESTINATION share/applications COMPONENT deb)
    install(FILES res/quarn.svg DESTINATION share/icons/hicolor/scalable/apps COMPONENT deb)
    foreach(size 16 24 32 48 256)
        install(FILES ${QUARN_ICON_DIR}/quarn-${size}.png DESTINATION share/icons/hicolor/${size}x${size}/apps
                RENAME quarn.png COMPONENT deb)
    endforeach()
    install(FILES linux/copyright ${CMAKE_BINARY_DIR}/release/deb-docs/changelog.gz DESTINATION share/doc/quarn
            COMPONENT deb)
    install(FILES ${CMAKE_BINARY_DIR}/release/deb-docs/quarn.1.gz ${CMAKE_BINARY_DIR}/release/deb-docs/quarn-read.1.gz
            DESTINATION share/man/man1 COMPONENT deb)

    set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};Quarn;deb;/")
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_PACKAGE_NAME quarn)
    set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
    set(CPACK_DEBIAN_FILE_NAME quarn_${PROJECT_VERSION}_amd64.deb)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Quarn-Interface developers <quarn@brv.invalid>")
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "wine, wine64, fonts-wine, x11-utils, inotify-tools, python3")
    set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
    file(READ ${CMAKE_SOURCE_DIR}/linux/description CPACK_DEBIAN_PACKAGE_DESCRIPTION)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/linux/description)
    set(CPACK_OUTPUT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackDebConfig.cmake)
    include(CPack)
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
        COMMAND ${CMAKE_COMMAND} -DBUILD=${CMAKE_BINARY_DIR} -DSOURCE=${CMAKE_SOURCE_DIR}
                -DVERSION=${PROJECT_VERSION} -DCPACK=${CMAKE_CPACK_COMMAND}
                -P ${CMAKE_SOURCE_DIR}/cmake/deb_release.cmake
        DEPENDS quarn quarn-read quarn-sim quarn-portreg quarn_res
        VERBATIM)
endif()
