# Installation: the programs, the header, both libraries, a pkg-config file,
# a CMake package (vexa::vexa, vexa::vexa_static) and the manual pages; and
# the test that installs into a scratch prefix and builds against it.
#
# Directories come from GNUInstallDirs, decided when the build is configured:
# for any prefix but /usr that is lib/ on Debian, as on most systems
# (lib/<multiarch> only for /usr, lib64 on some other 64-bit distributions).
# `cmake --install build --prefix DIR` keeps these relative directories under
# DIR, and every installed file that names a location is relative to DIR or
# written for it at install time.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS encvexa decvexa RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(VEXA_TOOL)
  install(TARGETS vexa_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/include/vexa.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# libvexa.a holds C++ objects. A C program links it with the C compiler,
# which does not add the C++ runtime: the installed static target names the
# libraries the C++ compiler links beyond those the C compiler links
# (libstdc++ and libm with GCC), next to Threads::Threads.
set(VEXA_CXX_RUNTIME ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
if(CMAKE_C_IMPLICIT_LINK_LIBRARIES)
  list(REMOVE_ITEM VEXA_CXX_RUNTIME ${CMAKE_C_IMPLICIT_LINK_LIBRARIES})
endif()
list(REMOVE_DUPLICATES VEXA_CXX_RUNTIME)
foreach(lib IN LISTS VEXA_CXX_RUNTIME)
  target_link_libraries(vexa_static INTERFACE $<INSTALL_INTERFACE:${lib}>)
endforeach()

install(TARGETS vexa vexa_static EXPORT vexaTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

set(VEXA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vexa)
install(EXPORT vexaTargets NAMESPACE vexa:: DESTINATION ${VEXA_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vexaConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/vexaConfig.cmake INSTALL_DESTINATION ${VEXA_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vexaConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vexaConfig.cmake ${PROJECT_BINARY_DIR}/vexaConfigVersion.cmake
        DESTINATION ${VEXA_CMAKE_DIR})

# pkg-config. Its paths are absolute, and the prefix is only known when
# installing (--prefix may differ from CMAKE_INSTALL_PREFIX), so the file is
# written then, from values fixed now, and installed like any other file.
set(VEXA_PC_LIBS_PRIVATE "")
foreach(lib IN LISTS VEXA_CXX_RUNTIME)
  string(APPEND VEXA_PC_LIBS_PRIVATE " -l${lib}")
endforeach()
if(CMAKE_THREAD_LIBS_INIT)
  string(APPEND VEXA_PC_LIBS_PRIVATE " ${CMAKE_THREAD_LIBS_INIT}")
else()
  # The C library holds the threads (glibc 2.34 on); -lpthread still links.
  string(APPEND VEXA_PC_LIBS_PRIVATE " -lpthread")
endif()
string(STRIP "${VEXA_PC_LIBS_PRIVATE}" VEXA_PC_LIBS_PRIVATE)
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(VEXA_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(VEXA_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
install(CODE "
  set(VEXA_PC_VERSION [[${PROJECT_VERSION}]])
  set(VEXA_PC_LIBDIR [[${VEXA_PC_LIBDIR}]])
  set(VEXA_PC_INCLUDEDIR [[${VEXA_PC_INCLUDEDIR}]])
  set(VEXA_PC_LIBS_PRIVATE [[${VEXA_PC_LIBS_PRIVATE}]])
  set(VEXA_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file([[${CMAKE_CURRENT_LIST_DIR}/vexa.pc.in]] [[${PROJECT_BINARY_DIR}/vexa.pc]] @ONLY)")
install(FILES ${PROJECT_BINARY_DIR}/vexa.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${PROJECT_SOURCE_DIR}/docs/man/encvexa.1 ${PROJECT_SOURCE_DIR}/docs/man/decvexa.1
              ${PROJECT_SOURCE_DIR}/docs/man/vexa.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/vexa.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)

# Installs this build into a scratch prefix and builds examples/ against it
# through pkg-config and through find_package.
add_test(NAME install_and_link
         COMMAND ${PROJECT_SOURCE_DIR}/tests/install_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
set_tests_properties(install_and_link PROPERTIES
  ENVIRONMENT "CMAKE=${CMAKE_COMMAND};CC=${CMAKE_C_COMPILER};CXX=${CMAKE_CXX_COMPILER};VEXA_TOOL=${VEXA_TOOL}")
