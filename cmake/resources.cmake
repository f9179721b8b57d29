# The program's icon and the version resource every shipped executable carries.
#
# The icon is drawn once, res/quarn.svg, and rendered by the build: quarn.ico (16, 20, 24, 32, 48
# and 256 px) for the executables, and the PNGs the Linux package installs. rsvg-convert writes no
# time or text chunk, and icotool copies the images as they are, so every build gives the same bytes.
find_program(QUARN_RSVG_CONVERT rsvg-convert)
find_program(QUARN_ICOTOOL icotool)
if(NOT QUARN_RSVG_CONVERT OR NOT QUARN_ICOTOOL)
    message(FATAL_ERROR "the icon needs rsvg-convert (librsvg2-bin) and icotool (icoutils)")
endif()
set(QUARN_ICON_DIR ${CMAKE_BINARY_DIR}/icon)
set(QUARN_ICON_SIZES 16 20 24 32 48 256)
set(icon_source ${CMAKE_SOURCE_DIR}/res/quarn.svg)
set(icon_pngs)
foreach(size ${QUARN_ICON_SIZES})
    add_custom_command(OUTPUT ${QUARN_ICON_DIR}/quarn-${size}.png
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${QUARN_ICON_DIR}
                       COMMAND ${QUARN_RSVG_CONVERT} -w ${size} -h ${size} -o ${QUARN_ICON_DIR}/quarn-${size}.png
                               ${icon_source}
                       DEPENDS ${icon_source} VERBATIM)
    list(APPEND icon_pngs ${QUARN_ICON_DIR}/quarn-${size}.png)
endforeach()
set(QUARN_ICON_PNGS ${icon_pngs})
# Bitmaps for the sizes Windows draws in captions, lists and Alt+Tab, which every version reads;
# 48 and 256 px as PNG, which keeps quarn.exe small (a 48 px bitmap alone is 9 KiB).
set(icon_bitmaps ${icon_pngs})
list(FILTER icon_bitmaps EXCLUDE REGEX "-(48|256)[.]png$")
add_custom_command(OUTPUT ${QUARN_ICON_DIR}/quarn.ico
                   COMMAND ${QUARN_ICOTOOL} -c -o ${QUARN_ICON_DIR}/quarn.ico ${icon_bitmaps}
                           -r ${QUARN_ICON_DIR}/quarn-48.png -r ${QUARN_ICON_DIR}/quarn-256.png
                   DEPENDS ${icon_pngs} VERBATIM)
set(QUARN_ICON ${QUARN_ICON_DIR}/quarn.ico)

# quarn_version_resource(TARGET ORIGINAL_NAME DESCRIPTION): a version resource for an executable,
# German, with the project's version, the product's name and the vendor of the registry key.
function(quarn_version_resource target original_name description)
    set(QUARN_ORIGINAL_NAME ${original_name})
    set(QUARN_DESCRIPTION ${description})
    set(QUARN_INTERNAL_NAME ${target})
    set(rc ${CMAKE_BINARY_DIR}/version/${target}.rc)
    configure_file(${CMAKE_SOURCE_DIR}/res/version.rc.in ${rc} @ONLY)
    target_sources(${target} PRIVATE ${rc})
endfunction()
