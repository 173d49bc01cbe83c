# Install rules and the Debian packages. Five components, one package each:
#   plonder              the window program, its manual page, desktop entry and icons;
#   plonder-mqtt         the MQTT bridge, its manual page, systemd units, README.Debian and defaults file;
#   plonder-web          the web page and JSON API, its manual page, systemd unit and defaults file;
#   vexasim              the simulated device daemon and its manual page;
#   libdeviceaccess-dev  the static device-access library, the headers that its public headers
#                        reach, its pkg-config file and CMake package, its manual page
#                        deviceaccess(3), its manual (docs/library.md) and examples.
# Every package also carries the copyright file and the Debian changelog.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PLONDER_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(PLONDER_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/DeviceAccess)
set(PLONDER_COMPONENTS libdeviceaccess-dev)
find_program(GZIP gzip REQUIRED)

# plonder_gzip(OUT IN): OUT is IN compressed as Debian wants it: best compression, no name or
# time stamp inside, so the same input always gives the same bytes.
function(plonder_gzip out in)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E copy ${in} ${out}.tmp
    COMMAND ${GZIP} -9nf ${out}.tmp
    COMMAND ${CMAKE_COMMAND} -E rename ${out}.tmp.gz ${out}
    DEPENDS ${in}
    COMMENT "Compressing ${out}")
endfunction()

# plonder_install_manual(PAGE COMPONENT): packaging/PAGE with @VERSION@ filled in, compressed,
# into the section its suffix names.
# The pages also name the daemon and board settings of the build (cmake/BoardSettings.cmake).
set(VERSION ${PROJECT_VERSION})
set(PLONDER_MANUALS)
function(plonder_install_manual page component)
  configure_file(${PLONDER_PACKAGING_DIR}/${page} ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
  plonder_gzip(${PROJECT_BINARY_DIR}/man/${page}.gz ${PROJECT_BINARY_DIR}/man/${page})
  # The section is the page's suffix: vexasim.1, deviceaccess.3.
  get_filename_component(section ${page} LAST_EXT)
  string(SUBSTRING ${section} 1 -1 section)
  install(FILES ${PROJECT_BINARY_DIR}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
    COMPONENT ${component})
  set(PLONDER_MANUALS ${PLONDER_MANUALS} ${PROJECT_BINARY_DIR}/man/${page}.gz PARENT_SCOPE)
endfunction()

# The library. Users may link it into shared objects of their own.
set_target_properties(deviceaccess PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(deviceaccess PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS deviceaccess EXPORT DeviceAccessTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libdeviceaccess-dev)
# A stripping install (CPack's) drops the archive's debug information as Debian's packages do;
# the symbols that programs link against stay.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --enable-deterministic-archives
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:deviceaccess>\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()
" COMPONENT libdeviceaccess-dev)
# The headers a user of the library includes, as <deviceaccess/connection/...> and
# <deviceaccess/devices/...> with the include folder /usr/include: the connection, the device base
# and the Vexa device, and what those include; the opt-in header that brings the names into the
# global namespace; and the version header, which is generated. The library's own machinery
# (queues, semaphores, threads, codecs, the framer and the receive path, the connection's private
# state) stays inside it.
foreach(header
    connection/ByteArray.h connection/DeviceTable.h connection/Exceptions.h connection/IPConnection.h
    connection/PacketHeader.h devices/Device.h devices/GlobalNames.h devices/KippelVexa.h)
  get_filename_component(subdir ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header}
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/deviceaccess/${subdir} COMPONENT libdeviceaccess-dev)
endforeach()
install(FILES ${DEVICEACCESS_VERSION_DIR}/DeviceAccessVersion.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/deviceaccess
  COMPONENT libdeviceaccess-dev)

install(EXPORT DeviceAccessTargets NAMESPACE DeviceAccess:: DESTINATION ${PLONDER_CMAKE_PACKAGE_DIR}
  COMPONENT libdeviceaccess-dev)
configure_package_config_file(${PLONDER_PACKAGING_DIR}/DeviceAccessConfig.cmake.in
  ${PROJECT_BINARY_DIR}/DeviceAccessConfig.cmake INSTALL_DESTINATION ${PLONDER_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/DeviceAccessConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/DeviceAccessConfig.cmake ${PROJECT_BINARY_DIR}/DeviceAccessConfigVersion.cmake
  DESTINATION ${PLONDER_CMAKE_PACKAGE_DIR} COMPONENT libdeviceaccess-dev)

# The prefix is filled in at install time, so that `cmake --install --prefix` and CPack's staging
# both write the prefix the files end up under.
set(PLONDER_PC_PREFIX "@PLONDER_PC_PREFIX@")
configure_file(${PLONDER_PACKAGING_DIR}/deviceaccess.pc.in ${PROJECT_BINARY_DIR}/deviceaccess.pc.template @ONLY)
install(CODE "
  file(READ \"${PROJECT_BINARY_DIR}/deviceaccess.pc.template\" pc)
  string(REPLACE \"@PLONDER_PC_PREFIX@\" \"\${CMAKE_INSTALL_PREFIX}\" pc \"\${pc}\")
  file(WRITE \"${PROJECT_BINARY_DIR}/deviceaccess.pc\" \"\${pc}\")
" COMPONENT libdeviceaccess-dev)
install(FILES ${PROJECT_BINARY_DIR}/deviceaccess.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT libdeviceaccess-dev)

# The library's manual page, its manual and its examples, where Debian keeps a package's
# documentation; the manual compressed, as Debian compresses documentation over 4 kB, the examples
# as they are, so that a copy builds as it is.
plonder_install_manual(deviceaccess.3 libdeviceaccess-dev)
set(PLONDER_LIBRARY_MANUAL ${PROJECT_BINARY_DIR}/doc/library.md.gz)
plonder_gzip(${PLONDER_LIBRARY_MANUAL} ${PROJECT_SOURCE_DIR}/docs/library.md)
install(FILES ${PLONDER_LIBRARY_MANUAL} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libdeviceaccess-dev
  COMPONENT libdeviceaccess-dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libdeviceaccess-dev/examples
  COMPONENT libdeviceaccess-dev)

if(TARGET vexasim)
  list(APPEND PLONDER_COMPONENTS vexasim)
  install(TARGETS vexasim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT vexasim)
  plonder_install_manual(vexasim.1 vexasim)
  # The lamp panel needs the GUI build; it ships with the simulator it watches.
  if(TARGET vexasim-view)
    install(TARGETS vexasim-view RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT vexasim)
    plonder_install_manual(vexasim-view.1 vexasim)
  endif()
endif()

# plonder-switch needs no GUI; it belongs with the window in the plonder package.
if(TARGET plonder-switch)
  install(TARGETS plonder-switch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT plonder)
  plonder_install_manual(plonder-switch.1 plonder)
endif()

# The MQTT bridge is a package of its own, so that only it brings libmosquitto. Its units are in
# /lib/systemd/system, where Debian 12's systemd packages put theirs; its defaults file is a
# conffile, so that the user's settings survive an upgrade.
if(TARGET plonder-mqtt)
  list(APPEND PLONDER_COMPONENTS plonder-mqtt)
  install(TARGETS plonder-mqtt RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT plonder-mqtt)
  plonder_install_manual(plonder-mqtt.1 plonder-mqtt)
  install(FILES ${PLONDER_PACKAGING_DIR}/plonder-mqtt.service DESTINATION /lib/systemd/system COMPONENT plonder-mqtt)
  # The template unit for more boards is the unit itself with the instance's name in its
  # description and its own options file, which it needs, so that the two never drift apart.
  set(unit ${PLONDER_PACKAGING_DIR}/plonder-mqtt.service)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${unit})
  file(READ ${unit} template)
  foreach(change
      "Description=Plonder MQTT bridge: mains sockets A to D as switches of an MQTT broker|Description=Plonder MQTT bridge %i: mains sockets A to D of the board in /etc/default/plonder-mqtt@%i"
      "EnvironmentFile=-/etc/default/plonder-mqtt\n|EnvironmentFile=/etc/default/plonder-mqtt@%i\n")
    string(REPLACE "|" ";" change "${change}")
    list(GET change 0 from)
    list(GET change 1 to)
    string(FIND "${template}" "${from}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "packaging/plonder-mqtt.service has no line '${from}' for its template unit")
    endif()
    string(REPLACE "${from}" "${to}" template "${template}")
  endforeach()
  file(WRITE ${PROJECT_BINARY_DIR}/systemd/plonder-mqtt@.service "${template}")
  install(FILES ${PROJECT_BINARY_DIR}/systemd/plonder-mqtt@.service DESTINATION /lib/systemd/system
    COMPONENT plonder-mqtt)
  # The setup guide, where Debian keeps a package's notes on its Debian side; under 4 kB, so
  # uncompressed, as dh_compress would leave it.
  install(FILES ${PLONDER_PACKAGING_DIR}/README.Debian DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/plonder-mqtt
    COMPONENT plonder-mqtt)
  install(FILES ${PLONDER_PACKAGING_DIR}/plonder-mqtt.default DESTINATION /etc/default RENAME plonder-mqtt
    COMPONENT plonder-mqtt)
  # The maintainer scripts enable, start, restart and stop the unit as Debian's packages do with
  # theirs. CPack takes control files by their names (conffiles, postinst, ...), and gives each
  # its mode (CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION below).
  set(control ${PROJECT_BINARY_DIR}/debian/plonder-mqtt)
  configure_file(${PLONDER_PACKAGING_DIR}/plonder-mqtt.conffiles ${control}/conffiles COPYONLY)
  set(CPACK_DEBIAN_PLONDER-MQTT_PACKAGE_CONTROL_EXTRA ${control}/conffiles)
  foreach(script postinst prerm postrm)
    configure_file(${PLONDER_PACKAGING_DIR}/plonder-mqtt.${script} ${control}/${script} COPYONLY)
    list(APPEND CPACK_DEBIAN_PLONDER-MQTT_PACKAGE_CONTROL_EXTRA ${control}/${script})
  endforeach()
endif()

# The web page is a package of its own too, so that only it brings libmicrohttpd, with its unit
# and its defaults file (a conffile) as the bridge's.
if(TARGET plonder-web)
  list(APPEND PLONDER_COMPONENTS plonder-web)
  install(TARGETS plonder-web RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT plonder-web)
  plonder_install_manual(plonder-web.1 plonder-web)
  install(FILES ${PLONDER_PACKAGING_DIR}/plonder-web.service DESTINATION /lib/systemd/system COMPONENT plonder-web)
  install(FILES ${PLONDER_PACKAGING_DIR}/plonder-web.default DESTINATION /etc/default RENAME plonder-web
    COMPONENT plonder-web)
  set(control ${PROJECT_BINARY_DIR}/debian/plonder-web)
  configure_file(${PLONDER_PACKAGING_DIR}/plonder-web.conffiles ${control}/conffiles COPYONLY)
  set(CPACK_DEBIAN_PLONDER-WEB_PACKAGE_CONTROL_EXTRA ${control}/conffiles)
  foreach(script postinst prerm postrm)
    configure_file(${PLONDER_PACKAGING_DIR}/plonder-web.${script} ${control}/${script} COPYONLY)
    list(APPEND CPACK_DEBIAN_PLONDER-WEB_PACKAGE_CONTROL_EXTRA ${control}/${script})
  endforeach()
endif()

if(TARGET Plonder)
  list(APPEND PLONDER_COMPONENTS plonder)
  install(TARGETS Plonder RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT plonder)
  plonder_install_manual(Plonder.1 plonder)
  install(FILES ${PLONDER_PACKAGING_DIR}/plonder.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
    COMPONENT plonder)
  install(FILES ${PLONDER_PACKAGING_DIR}/plonder.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
    COMPONENT plonder)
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
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps COMPONENT plonder)
  endforeach()
  add_custom_target(plonder_icons ALL DEPENDS ${icons})
endif()

# Debian's metadata, the same in every package, as debhelper would place it.
set(PLONDER_CHANGELOG ${PROJECT_BINARY_DIR}/doc/changelog.Debian.gz)
plonder_gzip(${PLONDER_CHANGELOG} ${PLONDER_PACKAGING_DIR}/changelog)
add_custom_target(plonder_docs ALL DEPENDS ${PLONDER_CHANGELOG} ${PLONDER_MANUALS} ${PLONDER_LIBRARY_MANUAL})
foreach(component ${PLONDER_COMPONENTS})
  install(FILES ${PLONDER_PACKAGING_DIR}/copyright ${PLONDER_CHANGELOG}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${component} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
# The descriptions hold quotes; written out verbatim, they reach the package as written.
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${PLONDER_COMPONENTS})
set(CPACK_PACKAGE_NAME plonder)
set(CPACK_PACKAGE_VENDOR "The Plonder developers")
# Each package's description starts with its own synopsis line, so no common one goes before it.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_CONTACT "The Plonder developers <plonder@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The Debian revision makes these non-native packages, whose changelog is changelog.Debian.gz.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SOURCE plonder)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps names, for each package, the runtime packages of what its programs link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Maintainer scripts 0755 and the other control files 0644, as dpkg-deb and lintian want them,
# whatever the modes in the source tree.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_PLONDER_PACKAGE_NAME plonder)
set(CPACK_DEBIAN_PLONDER_PACKAGE_SUGGESTS vexasim)
set(CPACK_DEBIAN_PLONDER_DESCRIPTION "switch panel for four mains sockets on a Vexa I/O board
Plonder switches four mains sockets, A to D, on and off. Its small window,
\"Plonder schalten\", holds eight buttons; each one presses a socket line and
an action line of a Vexa 16-line I/O board for 300 ms, and the board's lines
drive the sockets' switching hardware. The board is reached through the
device daemon on the local machine, TCP port 4223.
.
Install the vexasim package to try it without the hardware.")

set(CPACK_DEBIAN_VEXASIM_PACKAGE_NAME vexasim)
set(CPACK_DEBIAN_VEXASIM_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_VEXASIM_DESCRIPTION "simulated device daemon with a Vexa 16-line I/O board
vexasim stands in for the device daemon and the hardware behind it: one Vexa
16-line I/O board and the socket-switching hardware wired to its lines. It
speaks the daemon's packet protocol on TCP, so Plonder and programs built on
the device-access library run unchanged against it.
.
It prints each key press it decodes and the four sockets' states, can log
every packet as JSON lines, and has a control channel for changing input
levels, for simulating a daemon restart and for watching every change.
vexasim-view shows the sockets as lamps and the held lines as they are pressed.
Use it to try Plonder, to develop programs without a board, and in automated
tests.")

set(CPACK_DEBIAN_PLONDER-MQTT_PACKAGE_NAME plonder-mqtt)
set(CPACK_DEBIAN_PLONDER-MQTT_PACKAGE_SUGGESTS "mosquitto, vexasim")
# deb-systemd-helper and deb-systemd-invoke, which the maintainer scripts call; CPack adds the
# libraries' packages after it.
set(CPACK_DEBIAN_PLONDER-MQTT_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PLONDER-MQTT_DESCRIPTION "MQTT bridge for the mains sockets of a Vexa I/O board
plonder-mqtt makes the four mains sockets that Plonder switches into four
switches of an MQTT broker, announced through Home Assistant's MQTT
discovery, so that they appear there as one device without configuration.
A message ON or OFF on a socket's command topic makes one 300 ms key press
of the board's lines, every request confirmed; the socket's state topic then
tells the last confirmed press, and an availability topic tells whether the
board can be reached. No command is ever replayed after a restart.
.
It comes with a systemd service, plonder-mqtt.service, that reads its options
from /etc/default/plonder-mqtt and runs as a dynamic user without privileges,
watched by systemd, and a template unit, plonder-mqtt@.service, for more
boards.")

set(CPACK_DEBIAN_PLONDER-WEB_PACKAGE_NAME plonder-web)
set(CPACK_DEBIAN_PLONDER-WEB_PACKAGE_SUGGESTS vexasim)
# deb-systemd-helper and deb-systemd-invoke, which the maintainer scripts call; CPack adds the
# libraries' packages after it.
set(CPACK_DEBIAN_PLONDER-WEB_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PLONDER-WEB_DESCRIPTION "web page and JSON API for the mains sockets of a Vexa I/O board
plonder-web serves a page for phones and desktop browsers on the home network
with the four mains sockets that Plonder switches, A to D, each with its On
and Off buttons, the state from the board's record, live on every open page,
and a timer that switches a socket off after a while, kept across restarts.
A JSON API makes the same presses from scripts. Each press is one 300 ms key
press of the board's lines, and the answer comes once the board confirmed it.
.
It comes with a systemd service, plonder-web.service, that listens on this
machine only unless told otherwise, needs a password (a systemd credential)
for any other address, and runs as a dynamic user without privileges. Every
asset of the page is built in: nothing is loaded from elsewhere.")

set(CPACK_DEBIAN_LIBDEVICEACCESS-DEV_PACKAGE_NAME libdeviceaccess-dev)
set(CPACK_DEBIAN_LIBDEVICEACCESS-DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_LIBDEVICEACCESS-DEV_PACKAGE_SUGGESTS vexasim)
set(CPACK_DEBIAN_LIBDEVICEACCESS-DEV_DESCRIPTION "C++ client library for the device daemon and the Vexa I/O board
The device-access library connects C++20 programs to the device daemon over
TCP: requests with and without responses, time-outs, callbacks on a thread
of their own, enumeration of the boards, a keep-alive probe and automatic
reconnection. Device classes turn each function of the Vexa 16-line I/O
board into a method.
.
This package holds the static library, its headers, a pkg-config file and
a CMake package (find_package(DeviceAccess)).")
include(CPack)
