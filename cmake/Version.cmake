# The project's version lives in one place, project(... VERSION ...) in the top CMakeLists.txt;
# these headers carry it into the programs and the library, so that --version, the library's
# macros and its run-time call cannot drift from the packages' version.
#   plonder_version        PlonderVersion.h for the programs (PLONDER_VERSION);
#   DeviceAccessVersion.h  the library's installed header (DEVICEACCESS_VERSION...), as
#                          <deviceaccess/DeviceAccessVersion.h> in the build's include folder.
set(PLONDER_VERSION_DIR ${PROJECT_BINARY_DIR}/generated/version)
set(DEVICEACCESS_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
set(DEVICEACCESS_VERSION_DIR ${DEVICEACCESS_INCLUDE_DIR}/deviceaccess)
configure_file(${PROJECT_SOURCE_DIR}/cmake/PlonderVersion.h.in ${PLONDER_VERSION_DIR}/PlonderVersion.h @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/DeviceAccessVersion.h.in ${DEVICEACCESS_VERSION_DIR}/DeviceAccessVersion.h
  @ONLY)

add_library(plonder_version INTERFACE)
target_include_directories(plonder_version INTERFACE ${PLONDER_VERSION_DIR})
