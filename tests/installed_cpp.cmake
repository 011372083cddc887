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
file(REMOVE_RECURSE "${example_dir}")
file(MAKE_DIRECTORY "${example_dir}")
lorvi_readme_example("${SOURCE_DIR}/README.md" "Using the C++ API" "cpp" example)
# The example's fixed index directory becomes one of this test's own.
string(REPLACE "/tmp/my-index" "${example_dir}/index" example "${example}")
file(WRITE "${example_dir}/main.cc" "${example}")
lorvi_readme_example("${SOURCE_DIR}/README.md" "Using the C++ API" "cmake" project)
file(WRITE "${example_dir}/CMakeLists.txt" "${project}")

# Builds main.cc with the flags pkg-config gives for PREFIX, runs it.
function(build_with_pkg_config prefix name)
  set(ENV{PKG_CONFIG_PATH} "${prefix}/${LIBDIR}/pkgconfig")
  lorvi_run_checked(flags ${PKG_CONFIG} --cflags --libs varnu-lorvi)
  string(STRIP "${flags}" flags)
  if(NOT flags MATCHES "-I${prefix}/" OR flags MATCHES "-I${CONFIGURED_PREFIX}/")
    message(FATAL_ERROR "pkg-config flags do not name ${prefix}: ${flags}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  lorvi_run_checked(ignored ${CXX} -std=c++20 "${example_dir}/main.cc" ${flags} -o "${example_dir}/${name}")
  file(REMOVE_RECURSE "${example_dir}/index")
  lorvi_run_checked(found ${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${prefix}/${LIBDIR}"
    "${example_dir}/${name}")
  lorvi_expect_output("the README's C++ example built with pkg-config from ${prefix}" "doc1\n" "${found}")
endfunction()

# Configures the README's project against PREFIX; builds and runs it.
function(build_with_find_package prefix)
  set(build "${example_dir}/build")
  file(REMOVE_RECURSE "${build}")
  lorvi_run_checked(ignored ${CMAKE_COMMAND} -S "${example_dir}" -B "${build}"
    "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_PREFIX_PATH=${prefix}")
  lorvi_run_checked(ignored ${CMAKE_COMMAND} --build "${build}")
  file(GLOB programs LIST_DIRECTORIES false "${build}/*")
  list(FILTER programs EXCLUDE REGEX "\\.(txt|cmake)$|Makefile$")
  list(LENGTH programs count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "expected one program in ${build}, found: ${programs}")
  endif()
  file(REMOVE_RECURSE "${example_dir}/index")
  # The imported target carries the library's path: no LD_LIBRARY_PATH.
  lorvi_run_checked(found ${programs})
  lorvi_expect_output("the README's find_package project against ${prefix}" "doc1\n" "${found}")
endfunction()

build_with_pkg_config("${prefix}" pkg_config_host)

set(moved "${WORK_DIR}/moved")
file(REMOVE_RECURSE "${moved}")
file(RENAME "${prefix}" "${moved}")
build_with_pkg_config("${moved}" pkg_config_host_moved)
build_with_find_package("${moved}")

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
