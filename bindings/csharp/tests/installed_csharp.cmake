# installed_csharp.cmake: installs the project into a fresh prefix and uses the
# C# binding from there only: the README's example compiled against the
# installed assembly and run, the API test on the installed assembly (its
# installed .config names the installed library), and the entry-point test,
# which declares the functions itself, on the installed library.
# Usage: cmake -DBUILD_DIR= -DSOURCE_DIR= -DWORK_DIR= -DMCS= -DMONO= -DAPI_TEST= -DENTRY_TEST= -DLIBDIR=
#        -DHELPERS= -P installed_csharp.cmake
include(${HELPERS})

set(prefix "${WORK_DIR}/prefix")
lorvi_install_fresh("${BUILD_DIR}" "${prefix}")
set(cli_dir "${prefix}/${LIBDIR}/cli")
set(library_dir "${prefix}/${LIBDIR}")

set(example_dir "${WORK_DIR}/example")
file(REMOVE_RECURSE "${example_dir}")
file(MAKE_DIRECTORY "${example_dir}")
lorvi_readme_example("${SOURCE_DIR}/README.md" "C#" "csharp" example)
file(WRITE "${example_dir}/Search.cs" "${example}")
lorvi_run_checked(ignored ${MCS} -nologo -codepage:utf8 "-r:${cli_dir}/Varnu.Lorvi.dll" "-out:${example_dir}/Search.exe"
  "${example_dir}/Search.cs")
lorvi_run_checked(found ${CMAKE_COMMAND} -E env "MONO_PATH=${cli_dir}"
  ${MONO} "${example_dir}/Search.exe" "${example_dir}/index")
lorvi_expect_output("the README's C# example" "doc1\n" "${found}")

# Away from the build tree's assembly, so that mono loads the installed one.
file(COPY "${API_TEST}" DESTINATION "${example_dir}")
get_filename_component(api_test_name "${API_TEST}" NAME)
lorvi_run_checked(report ${CMAKE_COMMAND} -E env "MONO_PATH=${cli_dir}"
  ${MONO} --debug "${example_dir}/${api_test_name}")
if(NOT report MATCHES " 0 failed tests")
  message(FATAL_ERROR "API test against the installed assembly:\n${report}")
endif()

lorvi_run_checked(report ${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${library_dir}"
  ${MONO} --debug "${ENTRY_TEST}")
if(NOT report MATCHES " 0 failed tests")
  message(FATAL_ERROR "entry-point test against the installed library:\n${report}")
endif()
message(STATUS "installed C# binding works from ${prefix}")
file(REMOVE_RECURSE "${WORK_DIR}")
