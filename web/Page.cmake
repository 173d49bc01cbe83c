# The page: the server-side HTML of the control and sign-in pages, and the files it loads, built
# into the program so that nothing is read from disk or fetched from elsewhere at run time.
# The icons are the product's own (packaging/plonder.svg); the 192 px PNG that "add to home
# screen" wants is rendered from it here, as the desktop icons are, and reduced to 32 colours,
# which look the same and take 2 KB instead of 7.5 KB of the page's 30. No time stamp goes into the
# file, so that the same icon always gives the same bytes.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
# Debian names ImageMagick 6's convert by its version too; the plain name may be another program.
find_program(IMAGEMAGICK_CONVERT NAMES convert-im6.q16 convert REQUIRED)
set(PLONDER_WEB_ICON_SVG ${PROJECT_SOURCE_DIR}/packaging/plonder.svg)
set(PLONDER_WEB_ICON_PNG ${CMAKE_CURRENT_BINARY_DIR}/assets/icon-192.png)
add_custom_command(OUTPUT ${PLONDER_WEB_ICON_PNG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/assets
  COMMAND ${RSVG_CONVERT} -w 192 -h 192 -o ${PLONDER_WEB_ICON_PNG}.full.png ${PLONDER_WEB_ICON_SVG}
  COMMAND ${IMAGEMAGICK_CONVERT} ${PLONDER_WEB_ICON_PNG}.full.png -strip -define png:exclude-chunk=date,time
    -colors 32 PNG8:${PLONDER_WEB_ICON_PNG}
  DEPENDS ${PLONDER_WEB_ICON_SVG}
  COMMENT "Rendering the page's 192x192 icon"
  VERBATIM)

set(PLONDER_WEB_ASSETS
  /app.js=${CMAKE_CURRENT_SOURCE_DIR}/assets/app.js
  /style.css=${CMAKE_CURRENT_SOURCE_DIR}/assets/style.css
  /icon.svg=${PLONDER_WEB_ICON_SVG}
  /icon-192.png=${PLONDER_WEB_ICON_PNG}
  /manifest.webmanifest=${CMAKE_CURRENT_SOURCE_DIR}/assets/manifest.webmanifest)
set(files)
foreach(asset IN LISTS PLONDER_WEB_ASSETS)
  string(REGEX REPLACE "^[^=]*=" "" file "${asset}")
  list(APPEND files ${file})
endforeach()
# The list crosses the command line joined by '|': a ';' would split the argument.
list(JOIN PLONDER_WEB_ASSETS "|" assets)
set(embedded ${CMAKE_CURRENT_BINARY_DIR}/EmbeddedAssets.cpp)
add_custom_command(OUTPUT ${embedded}
  COMMAND ${CMAKE_COMMAND} "-DASSETS=${assets}" -DOUTPUT=${embedded} -P ${CMAKE_CURRENT_SOURCE_DIR}/EmbedAssets.cmake
  DEPENDS ${files} ${CMAKE_CURRENT_SOURCE_DIR}/EmbedAssets.cmake
  COMMENT "Embedding the page's assets"
  VERBATIM)

add_library(plonderweb_page STATIC Page.cpp Html.cpp Assets.cpp ${embedded})
add_library(Plonder::webpage ALIAS plonderweb_page)
target_include_directories(plonderweb_page PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(plonderweb_page PUBLIC plonderpress PRIVATE plonder_warnings)
