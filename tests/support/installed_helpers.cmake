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
