# installed_helpers.cmake: steps shared by the tests that use an installed
# prefix or package: a fresh install prefix, the README's example for one
# language, and commands whose failure ends the test with their output.

# Installs the build tree BUILD_DIR into a new, empty prefix.
function(lorvi_install_fresh build_dir prefix)
  file(REMOVE_RECURSE "${prefix}")
  lorvi_run_checked(install_log ${CMAKE_COMMAND} --install "${build_dir}" --prefix "${prefix}")
endfunction()

# Sets OUT_VAR to the first ```LANGUAGE code block of the README section
# "## SECTION" (up to the next "## " heading).
function(lorvi_readme_example readme section language out_var)
  file(READ "${readme}" text)
  string(FIND "${text}" "\n## ${section}\n" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "README has no section '## ${section}'")
  endif()
  string(SUBSTRING "${text}" ${start} -1 text)
  string(SUBSTRING "${text}" 1 -1 text)
  string(FIND "${text}" "\n## " end)
  if(NOT end EQUAL -1)
    string(SUBSTRING "${text}" 0 ${end} text)
  endif()
  set(fence "```")
  string(FIND "${text}" "${fence}${language}\n" open)
  if(open EQUAL -1)
    message(FATAL_ERROR "README section '${section}' has no ${language} example")
  endif()
  string(LENGTH "${fence}${language}\n" fence_length)
  math(EXPR open "${open} + ${fence_length}")
  string(SUBSTRING "${text}" ${open} -1 text)
  string(FIND "${text}" "${fence}" close)
  string(SUBSTRING "${text}" 0 ${close} text)
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# Runs a command; on failure ends the test showing its output. OUT_VAR gets
# the standard output.
function(lorvi_run_checked out_var)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status
    OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "command failed (${status}): ${command}\n${output}\n${errors}")
  endif()
  set(${out_var} "${output}" PARENT_SCOPE)
endfunction()

# Fails unless ACTUAL equals EXPECTED.
function(lorvi_expect_output what expected actual)
  if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "${what}: expected output\n[${expected}]\nbut got\n[${actual}]")
  endif()
endfunction()

# Writes the README's C++ example (main.cc, its index directory moved into
# DIR) and its find_package project (CMakeLists.txt) into a new DIR.
function(lorvi_cpp_example_write source_dir dir)
  file(REMOVE_RECURSE "${dir}")
  file(MAKE_DIRECTORY "${dir}")
  lorvi_readme_example("${source_dir}/README.md" "Using the C++ API" "cpp" example)
  string(REPLACE "/tmp/my-index" "${dir}/index" example "${example}")
  file(WRITE "${dir}/main.cc" "${example}")
  lorvi_readme_example("${source_dir}/README.md" "Using the C++ API" "cmake" project)
  file(WRITE "${dir}/CMakeLists.txt" "${project}")
endfunction()

# Builds DIR/main.cc into DIR/NAME with the flags that pkg-config (PKG_CONFIG,
# compiler CXX) gives for the .pc file in PREFIX/LIBDIR/pkgconfig, which must
# name PREFIX; runs it and expects the example's output.
function(lorvi_cpp_example_pkg_config dir prefix libdir name)
  set(ENV{PKG_CONFIG_PATH} "${prefix}/${libdir}/pkgconfig")
  lorvi_run_checked(flags ${PKG_CONFIG} --cflags --libs varnu-lorvi)
  string(STRIP "${flags}" flags)
  if(NOT flags MATCHES "^-I${prefix}/[^ ]* -L${prefix}/[^ ]* -lvarnu_lorvi$")
    message(FATAL_ERROR "pkg-config flags do not name ${prefix}: ${flags}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  lorvi_run_checked(ignored ${CXX} -std=c++20 "${dir}/main.cc" ${flags} -o "${dir}/${name}")
  file(REMOVE_RECURSE "${dir}/index")
  lorvi_run_checked(found ${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${prefix}/${libdir}" "${dir}/${name}")
  lorvi_expect_output("the README's C++ example built with pkg-config from ${prefix}" "doc1\n" "${found}")
endfunction()

# Configures DIR's project with CMAKE_PREFIX_PATH=PREFIX (compiler CXX), builds
# it, runs its one program and expects the example's output.
function(lorvi_cpp_example_find_package dir prefix)
  set(build "${dir}/build")
  file(REMOVE_RECURSE "${build}")
  lorvi_run_checked(ignored ${CMAKE_COMMAND} -S "${dir}" -B "${build}"
    "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_PREFIX_PATH=${prefix}")
  lorvi_run_checked(ignored ${CMAKE_COMMAND} --build "${build}")
  file(GLOB programs LIST_DIRECTORIES false "${build}/*")
  list(FILTER programs EXCLUDE REGEX "\\.(txt|cmake)$|Makefile$")
  list(LENGTH programs count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "expected one program in ${build}, found: ${programs}")
  endif()
  file(REMOVE_RECURSE "${dir}/index")
  # The imported target carries the library's path: no LD_LIBRARY_PATH.
  lorvi_run_checked(found ${programs})
  lorvi_expect_output("the README's find_package project against ${prefix}" "doc1\n" "${found}")
endfunction()
