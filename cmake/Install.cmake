# Install rules and the Debian package: the programs, the device-access library with the headers
# that its public headers reach, its pkg-config file and CMake package, the desktop entry, the
# icon and the manual pages.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PLONDER_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(PLONDER_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/DeviceAccess)

# Users may link the library into shared objects of their own.
set_target_properties(deviceaccess PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(deviceaccess PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/deviceaccess>)

install(TARGETS deviceaccess EXPORT DeviceAccessTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# IPConnection.h and the two device headers, and everything they include; Base58 and the
# little-endian codec stay inside the library.
foreach(header
    connection/BlockingQueue.h connection/ByteArray.h connection/Exceptions.h connection/HandlerProperty.h
    connection/IPConnection.h connection/PacketFramer.h connection/TimedSemaphore.h connection/WrapperThread.h
    devices/Device.h devices/KippelVexa.h)
  get_filename_component(subdir ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header}
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/deviceaccess/${subdir} COMPONENT Development)
endforeach()

install(EXPORT DeviceAccessTargets NAMESPACE DeviceAccess:: DESTINATION ${PLONDER_CMAKE_PACKAGE_DIR})
configure_package_config_file(${PLONDER_PACKAGING_DIR}/DeviceAccessConfig.cmake.in
  ${PROJECT_BINARY_DIR}/DeviceAccessConfig.cmake INSTALL_DESTINATION ${PLONDER_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/DeviceAccessConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/DeviceAccessConfig.cmake ${PROJECT_BINARY_DIR}/DeviceAccessConfigVersion.cmake
  DESTINATION ${PLONDER_CMAKE_PACKAGE_DIR})

# The prefix is filled in at install time, so that `cmake --install --prefix` and CPack's staging
# both write the prefix the files end up under.
set(PLONDER_PC_PREFIX "@PLONDER_PC_PREFIX@")
configure_file(${PLONDER_PACKAGING_DIR}/deviceaccess.pc.in ${PROJECT_BINARY_DIR}/deviceaccess.pc.template @ONLY)
install(CODE "
  file(READ \"${PROJECT_BINARY_DIR}/deviceaccess.pc.template\" pc)
  string(REPLACE \"@PLONDER_PC_PREFIX@\" \"\${CMAKE_INSTALL_PREFIX}\" pc \"\${pc}\")
  file(WRITE \"${PROJECT_BINARY_DIR}/deviceaccess.pc\" \"\${pc}\")
")
install(FILES ${PROJECT_BINARY_DIR}/deviceaccess.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

foreach(program Plonder vexasim)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    configure_file(${PLONDER_PACKAGING_DIR}/${program}.1 ${PROJECT_BINARY_DIR}/man/${program}.1 @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/man/${program}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()

if(TARGET Plonder)
  install(FILES ${PLONDER_PACKAGING_DIR}/plonder.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${PLONDER_PACKAGING_DIR}/plonder.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  find_program(RSVG_CONVERT rsvg-convert REQUIRED)
  set(icons)
  foreach(size 16 32 48 64 128 256)
    set(png ${PROJECT_BINARY_DIR}/icons/${size}/plonder.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/icons/${size}
      COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${PLONDER_PACKAGING_DIR}/plonder.svg
      DEPENDS ${PLONDER_PACKAGING_DIR}/plonder.svg
      COMMENT "Rendering the ${size}x${size} icon")
    list(APPEND icons ${png})
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
  add_custom_target(plonder_icons ALL DEPENDS ${icons})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME plonder)
set(CPACK_PACKAGE_VENDOR "Plonder")
set(CPACK_PACKAGE_CONTACT "Plonder maintainers <plonder@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION "Plonder is a small desktop window with eight buttons that switch four mains
sockets on and off through a Vexa 16-line I/O board behind a device daemon.
The package also holds vexasim, a simulated daemon with a Vexa board, and the
device-access library (static, with headers, pkg-config file and CMake package)
for programs of one's own.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
# dpkg-shlibdeps names the runtime packages of what the programs link, libgtk2.0-0 among them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
