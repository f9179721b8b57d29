# cmake -DBUILD=dir -DSOURCE=dir -DVERSION=x.y.z -DCPACK=cpack -P deb_release.cmake
# Makes BUILD/dist/quarn_VERSION_amd64.deb with CPack (BUILD/CPackDebConfig.cmake) and adds its
# line to BUILD/dist/SHA256SUMS. First the manual page and the changelog, with the version and,
# the changelog, the commit's date, gzipped without name or time; then CPack with
# SOURCE_DATE_EPOCH, which it takes every time in the package from, and umask 022.
include(${CMAKE_CURRENT_LIST_DIR}/epoch.cmake)
set(deb quarn_${VERSION}_amd64.deb)
set(docs ${BUILD}/release/deb-docs)
set(PROJECT_VERSION ${VERSION})
set(ENV{SOURCE_DATE_EPOCH} ${epoch})
string(TIMESTAMP QUARN_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(REMOVE_RECURSE ${docs})
configure_file(${SOURCE}/linux/quarn.1 ${docs}/quarn.1 @ONLY)
configure_file(${SOURCE}/linux/quarn-read.1 ${docs}/quarn-read.1 @ONLY)
configure_file(${SOURCE}/linux/changelog.in ${docs}/changelog @ONLY)
foreach(f quarn.1 quarn-read.1 changelog)
    execute_process(COMMAND gzip -n -9 ${docs}/${f} RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "gzip ${f} failed")
    endif()
endforeach()

file(REMOVE_RECURSE ${BUILD}/release/cpack)
# The folders CPack makes for the package take the caller's umask.
execute_process(COMMAND sh -c "umask 022 && exec \"$0\" \"$@\"" ${CPACK} --config ${BUILD}/CPackDebConfig.cmake
                        -G DEB -B ${BUILD}/release/cpack
                OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "cpack failed:\n${out}")
endif()
file(MAKE_DIRECTORY ${BUILD}/dist)
file(COPY_FILE ${BUILD}/release/cpack/${deb} ${BUILD}/dist/${deb})
file(SHA256 ${BUILD}/dist/${deb} sum)
file(APPEND ${BUILD}/dist/SHA256SUMS "${sum}  ${deb}\n")
message(STATUS "${BUILD}/dist/${deb}")
