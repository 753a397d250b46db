# Install rules and the CMake package: libtavrel.so, the public headers, the
# Python module and tavrelConfig.cmake, so that a C++ project can write
#   find_package(tavrel 0.1 REQUIRED)
#   target_link_libraries(app PRIVATE tavrel::tavrel)
# with -DCMAKE_PREFIX_PATH=<prefix> (not needed for /usr/local).
include(CMakePackageConfigHelpers)

set(TAVREL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/tavrel CACHE STRING
  "Where tavrelConfig.cmake goes, relative to the prefix")
# Debian's interpreter looks in /usr/local/lib/python3.X/dist-packages, so an
# install into /usr/local needs no PYTHONPATH; another prefix goes on it.
set(TAVREL_INSTALL_PYTHONDIR lib/python${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}/dist-packages CACHE STRING
  "Where the Python module tavrelqov goes, relative to the prefix")

# An install after a partial build (the demo's alone, say) names what to
# build first, instead of stopping at the first file it cannot find.
foreach(installed tavrel tavrelqov)
  if(TARGET ${installed})
    install(CODE "if(NOT EXISTS \"$<TARGET_FILE:${installed}>\")
  message(FATAL_ERROR \"$<TARGET_FILE_NAME:${installed}> has not been built: build it before installing \"
    \"(cmake --build <build folder> --target tavrel tavrelqov, or the whole project)\")
endif()")
  endif()
endforeach()

install(TARGETS tavrel EXPORT tavrelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/tavrel DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT development FILES_MATCHING PATTERN "*.h")
install(EXPORT tavrelTargets NAMESPACE tavrel:: DESTINATION ${TAVREL_INSTALL_CMAKEDIR} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tavrelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tavrelConfig.cmake INSTALL_DESTINATION ${TAVREL_INSTALL_CMAKEDIR})
# 0.x: a newer minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tavrelConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tavrelConfig.cmake ${PROJECT_BINARY_DIR}/tavrelConfigVersion.cmake
  DESTINATION ${TAVREL_INSTALL_CMAKEDIR} COMPONENT development)

# The module finds the installed library from wherever the prefix is.
if(TARGET tavrelqov)
  file(RELATIVE_PATH module_to_lib ${CMAKE_INSTALL_PREFIX}/${TAVREL_INSTALL_PYTHONDIR}
    ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(tavrelqov PROPERTIES INSTALL_RPATH "$ORIGIN/${module_to_lib}")
  install(TARGETS tavrelqov LIBRARY DESTINATION ${TAVREL_INSTALL_PYTHONDIR} COMPONENT runtime)
endif()
