# installed_python.cmake: installs the build tree into a fresh prefix and uses
# the Python package from there only: the README's Python example, then the
# module's tests, with PYTHONPATH naming the prefix's package directory.
# Usage: cmake -DBUILD_DIR= -DSOURCE_DIR= -DWORK_DIR= -DPYTHON= -DPACKAGE_DIR= -DTESTS= -DHELPERS=
#        -P installed_python.cmake
include(${HELPERS})

set(prefix "${WORK_DIR}/prefix")
lorvi_install_fresh("${BUILD_DIR}" "${prefix}")
set(python_env ${CMAKE_COMMAND} -E env PYTHONDONTWRITEBYTECODE=1 PYTHONNOUSERSITE=1
  "PYTHONPATH=${prefix}/${PACKAGE_DIR}")

set(example_dir "${WORK_DIR}/example")
file(REMOVE_RECURSE "${example_dir}")
file(MAKE_DIRECTORY "${example_dir}")
lorvi_readme_example("${SOURCE_DIR}/README.md" "Python" "python" example)
file(WRITE "${example_dir}/search.py" "${example}")
lorvi_run_checked(found ${python_env} ${PYTHON} "${example_dir}/search.py" "${example_dir}/index")
lorvi_expect_output("the README's Python example" "doc1\nTrue\n" "${found}")

lorvi_run_checked(location ${python_env} ${PYTHON} -c "print(__import__('varnu_lorvi').__file__)")
if(NOT location MATCHES "^${prefix}/")
  message(FATAL_ERROR "varnu_lorvi was imported from ${location}, not from ${prefix}")
endif()
lorvi_run_checked(report ${python_env} ${PYTHON} -m pytest -q -p no:cacheprovider "${TESTS}")
message(STATUS "installed Python package works from ${prefix}")
file(REMOVE_RECURSE "${WORK_DIR}")
