# pip_install.cmake: the README's pip command on a copy of the sources (build
# trees, the repository's metadata and the benchmarks' generated corpora,
# indexes and results left out): a virtual environment that
# sees Debian's packages, pip install without build isolation (nothing is
# fetched), then the README's Python example and the module's tests with the
# environment's interpreter.
# Usage: cmake -DSOURCE_DIR= -DWORK_DIR= -DPYTHON= -DTESTS= -DHELPERS= -P pip_install.cmake
include(${HELPERS})

file(REMOVE_RECURSE "${WORK_DIR}")
set(source "${WORK_DIR}/varnu-lorvi")
file(MAKE_DIRECTORY "${source}")
file(GLOB entries LIST_DIRECTORIES true "${SOURCE_DIR}/*")
list(FILTER entries EXCLUDE REGEX "/(build[^/]*|\\.git)$")
# bench/work and bench/results are ignored by git and may hold gigabytes,
# and indexes that a running benchmark is still writing.
file(COPY ${entries} DESTINATION "${source}" REGEX "/bench/(work|results)$" EXCLUDE)

set(venv "${WORK_DIR}/venv")
lorvi_run_checked(ignored ${PYTHON} -m venv --system-site-packages "${venv}")
# From inside the copy, as the README says; two build jobs at most.
execute_process(COMMAND ${CMAKE_COMMAND} -E env CMAKE_BUILD_PARALLEL_LEVEL=2
    "${venv}/bin/pip" install --no-build-isolation .
  WORKING_DIRECTORY "${source}" RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pip install failed (${status}):\n${output}\n${errors}")
endif()

set(example_dir "${WORK_DIR}/example")
file(MAKE_DIRECTORY "${example_dir}")
lorvi_readme_example("${SOURCE_DIR}/README.md" "Python" "python" example)
file(WRITE "${example_dir}/search.py" "${example}")
set(python_env ${CMAKE_COMMAND} -E env --unset=PYTHONPATH PYTHONDONTWRITEBYTECODE=1 PYTHONNOUSERSITE=1)
lorvi_run_checked(found ${python_env} "${venv}/bin/python" "${example_dir}/search.py" "${example_dir}/index")
lorvi_expect_output("the README's Python example after pip install" "doc1\nTrue\n" "${found}")

lorvi_run_checked(location ${python_env} "${venv}/bin/python" -c "print(__import__('varnu_lorvi').__file__)")
if(NOT location MATCHES "^${venv}/")
  message(FATAL_ERROR "varnu_lorvi was imported from ${location}, not from ${venv}")
endif()
lorvi_run_checked(report ${python_env} "${venv}/bin/python" -m pytest -q -p no:cacheprovider "${TESTS}")
message(STATUS "pip install . works in a virtual environment")
file(REMOVE_RECURSE "${WORK_DIR}")
