# What `cmake --install` puts where, in the GNU folders:
#   lib/libkestroapi.so.1        the module (SONAME libkestroapi.so.1)
#   lib/libqxapi.so.1            the settings service the module calls
#   lib/libkestroxml.a           the document library, with libkestro_platform.a
#   include/kestro/              kestro_api.h, platform/qxapi.h, platform/qxwatch.h, platform/memory.h, xml/*.h,
#                                xpath/query.h with path.h
#   lib/cmake/Kestro/            find_package(Kestro): Kestro::kestroapi, Kestro::xml,
#                                Kestro::qxapi
#   lib/pkgconfig/kestro.pc      the module for C callers
#   share/java/kestroapi-1.0.0.jar, and kestroapi.jar linking to it: the Java class
#   bin/kestro, share/man/man1/kestro.1
# lib is GNUInstallDirs' CMAKE_INSTALL_LIBDIR: lib, lib64 or a multiarch
# folder, as the system's convention and -DCMAKE_INSTALL_LIBDIR say.
# The libraries and the program find each other through a RUNPATH relative
# to where they lie, so an install into any prefix runs as it is; a build for
# the system's own folders (the Debian packages of debian/) turns that off
# with -DKESTRO_INSTALL_RPATH=OFF. The tests' recording stand-in of libqxapi,
# the test build of the service and the copies of the module linked to them
# are never installed.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KESTRO_SOVERSION ${PROJECT_VERSION_MAJOR})
set(kestro_include ${CMAKE_INSTALL_INCLUDEDIR}/kestro)
file(RELATIVE_PATH kestro_bin_to_lib
  ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})

option(KESTRO_INSTALL_RPATH "Installed libraries and program find each other relative to where they lie" ON)
set_target_properties(kestroapi PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${KESTRO_SOVERSION})
set_property(TARGET kestroapi APPEND PROPERTY
  INTERFACE_INCLUDE_DIRECTORIES $<INSTALL_INTERFACE:${kestro_include}>)
set_target_properties(kestroxml PROPERTIES EXPORT_NAME xml)
set_property(TARGET kestroxml APPEND PROPERTY
  INTERFACE_INCLUDE_DIRECTORIES $<INSTALL_INTERFACE:${kestro_include}>)
set_target_properties(kestro_platform PROPERTIES EXPORT_NAME platform)
if(KESTRO_INSTALL_RPATH)
  set_target_properties(kestroapi PROPERTIES INSTALL_RPATH "$ORIGIN")
  set_target_properties(kestro PROPERTIES INSTALL_RPATH "$ORIGIN/${kestro_bin_to_lib}")
endif()

install(TARGETS kestroapi kestroxml kestro_platform EXPORT KestroTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS kestro RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET qxapi)
  # Its header holds the table of result codes that the module passes on.
  set_target_properties(qxapi PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${KESTRO_SOVERSION})
  set_property(TARGET qxapi APPEND PROPERTY
    INTERFACE_INCLUDE_DIRECTORIES $<INSTALL_INTERFACE:${kestro_include}>)
  install(TARGETS qxapi EXPORT KestroTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development)
  install(FILES ${PROJECT_SOURCE_DIR}/platform/qxapi.h ${PROJECT_SOURCE_DIR}/platform/qxwatch.h
    DESTINATION ${kestro_include}/platform)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/api/kestro_api.h DESTINATION ${kestro_include})
# The document store's header names the allocator's kinds of need.
install(FILES ${PROJECT_SOURCE_DIR}/platform/memory.h DESTINATION ${kestro_include}/platform)
install(FILES
  ${PROJECT_SOURCE_DIR}/xml/document.h
  ${PROJECT_SOURCE_DIR}/xml/parser.h
  ${PROJECT_SOURCE_DIR}/xml/writer.h
  ${PROJECT_SOURCE_DIR}/xml/cursor.h
  ${PROJECT_SOURCE_DIR}/xml/file.h
  ${PROJECT_SOURCE_DIR}/xml/nodelist.h
  ${PROJECT_SOURCE_DIR}/xml/merge.h
  ${PROJECT_SOURCE_DIR}/xml/path_error.h
  ${PROJECT_SOURCE_DIR}/xml/tokenizer.h
  DESTINATION ${kestro_include}/xml)
install(FILES ${PROJECT_SOURCE_DIR}/xpath/query.h ${PROJECT_SOURCE_DIR}/xpath/path.h
  DESTINATION ${kestro_include}/xpath)

if(TARGET kestroapi_jar)
  include(UseJava)
  install_jar(kestroapi_jar DESTINATION ${CMAKE_INSTALL_DATADIR}/java)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/tools/kestro.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Shell completion, where bash-completion and zsh look for it.
install(FILES ${PROJECT_SOURCE_DIR}/tools/completion/kestro.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kestro)
install(FILES ${PROJECT_SOURCE_DIR}/tools/completion/_kestro
  DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)

# The device agent's systemd units: the system's, for the store in
# /var/lib/kestro, and a user's, for the user's own store; both named
# kestro-agent.service, each in its own folder.
if(NOT WIN32)
  set(KESTRO_AGENT_PROGRAM ${CMAKE_INSTALL_FULL_BINDIR}/kestro)
  configure_file(${PROJECT_SOURCE_DIR}/tools/systemd/kestro-agent.service.in
    ${PROJECT_BINARY_DIR}/systemd/system/kestro-agent.service @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/tools/systemd/kestro-agent-user.service.in
    ${PROJECT_BINARY_DIR}/systemd/user/kestro-agent.service @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/systemd/system/kestro-agent.service
    DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
  install(FILES ${PROJECT_BINARY_DIR}/systemd/user/kestro-agent.service
    DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/user)
endif()

# find_package(Kestro)
install(EXPORT KestroTargets NAMESPACE Kestro::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kestro)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KestroConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KestroConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kestro)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KestroConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KestroConfig.cmake ${PROJECT_BINARY_DIR}/KestroConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kestro)

# pkg-config: kestro.pc. The prefix is found from where the file lies, so
# that it stays right in a package installed anywhere.
file(RELATIVE_PATH kestro_pc_to_prefix
  ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(${PROJECT_SOURCE_DIR}/cmake/kestro.pc.in ${PROJECT_BINARY_DIR}/kestro.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kestro.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
