# cmake -DOUTPUT=assets.cpp "-DASSETS=/app.js=path/app.js|/style.css=path/style.css" -P EmbedAssets.cmake
# Writes a C++ source holding each file's bytes as the asset served under its path, with the
# content type its suffix gives (an unknown suffix is an error), as the table web/Assets.cpp reads.
set(arrays "")
set(table "")
set(count 0)
string(REPLACE "|" ";" ASSETS "${ASSETS}")
foreach(asset IN LISTS ASSETS)
  string(FIND "${asset}" "=" at)
  string(SUBSTRING "${asset}" 0 ${at} path)
  math(EXPR at "${at} + 1")
  string(SUBSTRING "${asset}" ${at} -1 file)
  if(path MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  elseif(path MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  elseif(path MATCHES "\\.svg$")
    set(type "image/svg+xml")
  elseif(path MATCHES "\\.png$")
    set(type "image/png")
  elseif(path MATCHES "\\.webmanifest$")
    set(type "application/manifest+json")
  else()
    message(FATAL_ERROR "EmbedAssets: no content type for ${path}")
  endif()
  file(READ "${file}" hex HEX)
  if(hex STREQUAL "")
    message(FATAL_ERROR "EmbedAssets: ${file} is empty")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REGEX REPLACE "(([^,]*,){16})" "\\1\n    " bytes "${bytes}")
  string(APPEND arrays "// ${path}\nconstexpr char Asset${count}[] = {\n    ${bytes}\n};\n\n")
  string(APPEND table "    {\"${path}\", \"${type}\", {Asset${count}, sizeof Asset${count}}},\n")
  math(EXPR count "${count} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp" "#include \"web/Assets.h\"

#include <cstddef>

namespace {

${arrays}} // namespace

extern const TAsset BuiltInAssets[];
extern const size_t BuiltInAssetCount;

const TAsset BuiltInAssets[] = {
${table}};
const size_t BuiltInAssetCount = ${count};
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
