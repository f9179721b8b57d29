# cmake -DSTAGE=dir -DDIST=dir -DSOURCE=dir -DVERSION=x.y.z -DDPKG_DEB=dpkg-deb -P deb_release.cmake
# Makes DIST/quarn_VERSION_amd64.deb from the tree that `cmake --install --component deb` laid out
# in STAGE/usr, and adds its line to DIST/SHA256SUMS. The same bytes from every build of the same
# commit: the manual page and changelog gzipped without name or time, every mode set here, every
# time the commit's, owners root (--root-owner-group); dpkg-deb stores the entries in name order
# and takes the archive's times from SOURCE_DATE_EPOCH. One compressor thread: xz splits its
# output into blocks when it runs several.
if(NOT DPKG_DEB)
    message(FATAL_ERROR "dpkg-deb is not installed")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/epoch.cmake)
set(deb quarn_${VERSION}_amd64.deb)

# The manual page and the changelog carry the version and, the changelog, the commit's date.
set(PROJECT_VERSION ${VERSION})
set(ENV{SOURCE_DATE_EPOCH} ${epoch})
string(TIMESTAMP QUARN_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${SOURCE}/linux/quarn.1 ${STAGE}/usr/share/man/man1/quarn.1 @ONLY)
configure_file(${SOURCE}/linux/changelog.in ${STAGE}/usr/share/doc/quarn/changelog @ONLY)
foreach(f usr/share/man/man1/quarn.1 usr/share/doc/quarn/changelog)
    execute_process(COMMAND gzip -n -9 -f ${STAGE}/${f} RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "gzip ${f} failed")
    endif()
endforeach()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${STAGE} ${STAGE}/usr/*)
list(SORT files)
set(sums "")
set(kib 0)
foreach(f ${files})
    file(MD5 ${STAGE}/${f} md5)
    string(APPEND sums "${md5}  ${f}\n")
    file(SIZE ${STAGE}/${f} size)
    math(EXPR kib "${kib} + (${size} + 1023) / 1024")
endforeach()
set(INSTALLED_SIZE ${kib})
file(MAKE_DIRECTORY ${STAGE}/DEBIAN)
configure_file(${SOURCE}/linux/control.in ${STAGE}/DEBIAN/control @ONLY)
file(WRITE ${STAGE}/DEBIAN/md5sums "${sums}")

foreach(step "find;${STAGE};-type;d;-exec;chmod;0755;{};+" "find;${STAGE};-type;f;-exec;chmod;0644;{};+"
             "chmod;0755;${STAGE}/usr/bin/quarn" "find;${STAGE};-exec;touch;-h;-d;@${epoch};{};+")
    execute_process(COMMAND ${step} RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "could not set the modes and times in ${STAGE}: ${step}")
    endif()
endforeach()

file(MAKE_DIRECTORY ${DIST})
file(REMOVE ${DIST}/${deb})
execute_process(COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${epoch}
                        ${DPKG_DEB} --root-owner-group -Zxz --threads-max=1 --build ${STAGE} ${DIST}/${deb}
                OUTPUT_QUIET RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "dpkg-deb failed")
endif()
file(SHA256 ${DIST}/${deb} sum)
file(APPEND ${DIST}/SHA256SUMS "${sum}  ${deb}\n")
message(STATUS "${DIST}/${deb}")
