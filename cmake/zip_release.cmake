# cmake -DSTAGE=dir -DNAME=quarn-X-win64 -DDIST=dir -DSOURCE=dir -DZIP=zip -P zip_release.cmake
# Zips STAGE/NAME into DIST/NAME.zip, the same bytes from every build of the same commit: entries
# in name order, no folder entries, no owner, every time the commit's (SOURCE_DATE_EPOCH when
# set), taken as UTC; then DIST/SHA256SUMS for the zip and each file in it.
if(NOT ZIP)
    message(FATAL_ERROR "zip (Info-ZIP) is not installed")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/epoch.cmake)

file(GLOB_RECURSE files RELATIVE ${STAGE} ${STAGE}/${NAME}/*)
list(SORT files)
execute_process(COMMAND touch -d @${epoch} ${files} WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "could not set the file times in ${STAGE}")
endif()
file(MAKE_DIRECTORY ${DIST})
file(REMOVE ${DIST}/${NAME}.zip ${DIST}/SHA256SUMS)
execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${ZIP} -X -D -9 -q ${DIST}/${NAME}.zip ${files}
                WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "zip failed")
endif()

file(SHA256 ${DIST}/${NAME}.zip sum)
set(sums "${sum}  ${NAME}.zip\n")
foreach(f ${files})
    file(SHA256 ${STAGE}/${f} sum)
    string(APPEND sums "${sum}  ${f}\n")
endforeach()
file(WRITE ${DIST}/SHA256SUMS "${sums}")
message(STATUS "${DIST}/${NAME}.zip")
