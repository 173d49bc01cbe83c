# cmake -DINPUT=file.ui -DOUTPUT=file.cpp -DCLASS=TFormName -P EmbedLayout.cmake
# Writes a C++ source that carries the layout's bytes and registers them under the class name.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(([^,]*,){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "#include \"gui/Layout.h\"

namespace {

constexpr char LayoutBytes[] = {
    ${bytes}
};

PLONDER_LAYOUT(LayoutRecord, \"${CLASS}\", LayoutBytes);

} // namespace
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
