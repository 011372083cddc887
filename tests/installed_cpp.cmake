# installed_cpp.cmake: installs the build tree into a prefix given only at
# install time (not the one it was configured with), builds the README's C++
# example against it with pkg-config, moves the prefix elsewhere, and builds
# the example again there with pkg-config and with the README's find_package
# project; each program must index and find its document. A request for an
# incompatible major version must fail to configure.
# Usage: cmake -DBUILD_DIR= -DSOURCE_DIR= -DWORK_DIR= -DCXX= -DPKG_CONFIG= -DLIBDIR= -DCONFIGURED_PREFIX=
#        -DHELPERS= -P installed_cpp.cmake
include(${HELPERS})

set(prefix "${WORK_DIR}/given-at-install")
if(prefix STREQUAL CONFIGURED_PREFIX)
  message(FATAL_ERROR "the test must install into another prefix than the configured one")
endif()
lorvi_install_fresh("${BUILD_DIR}" "${prefix}")

set(example_dir "${WORK_DIR}/example")
lorvi_cpp_example_write("${SOURCE_DIR}" "${example_dir}")
lorvi_cpp_example_pkg_config("${example_dir}" "${prefix}" "${LIBDIR}" pkg_config_host)

set(moved "${WORK_DIR}/moved")
file(REMOVE_RECURSE "${moved}")
file(RENAME "${prefix}" "${moved}")
lorvi_cpp_example_pkg_config("${example_dir}" "${moved}" "${LIBDIR}" pkg_config_host_moved)
lorvi_cpp_example_find_package("${example_dir}" "${moved}")

file(READ "${example_dir}/CMakeLists.txt" project)
string(REGEX REPLACE "find_package\\(VarnuLorvi [0-9.]+" "find_package(VarnuLorvi 2.0" project2 "${project}")
if(project2 STREQUAL project)
  message(FATAL_ERROR "the README's project asks for no version of VarnuLorvi")
endif()
file(WRITE "${example_dir}/CMakeLists.txt" "${project2}")
execute_process(COMMAND ${CMAKE_COMMAND} -S "${example_dir}" -B "${example_dir}/build2"
  "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_PREFIX_PATH=${moved}"
  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
if(status EQUAL 0 OR NOT errors MATCHES "VarnuLorvi")
  message(FATAL_ERROR "find_package(VarnuLorvi 2.0) was accepted by version 1:\n${errors}")
endif()
message(STATUS "installed C++ library works from a prefix given at install time and after a move")
file(REMOVE_RECURSE "${WORK_DIR}")
