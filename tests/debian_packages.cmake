# debian_packages.cmake: makes the Debian packages of the build tree with
# cpack -G DEB, checks each package's dependencies and files, unpacks the
# library, development, tool and Python packages into an empty root with
# dpkg -x, and uses them from there only: the README's C++ example built with
# pkg-config and with find_package, the lorvi tool, the README's Python example.
# Usage: cmake -DBUILD_DIR= -DSOURCE_DIR= -DWORK_DIR= -DCPACK= -DCXX= -DPKG_CONFIG= -DPYTHON= -DPYTHON_DIR=
#        -DLIBDIR= -DHELPERS= -P debian_packages.cmake
include(${HELPERS})

file(REMOVE_RECURSE "${WORK_DIR}")
set(debs "${WORK_DIR}/debs")
lorvi_run_checked(ignored ${CPACK} -G DEB --config "${BUILD_DIR}/CPackConfig.cmake" -B "${debs}")

# package | what its Depends must hold | a file it must carry
set(packages
  "libvarnu-lorvi1|libdb5.3,libglib2.0-0,zlib1g,libstdc++6|./usr/${LIBDIR}/libvarnu_lorvi.so.1"
  "libvarnu-lorvi-dev|libvarnu-lorvi1 (= |./usr/include/varnu/lemma.h"
  "varnu-lorvi-tools|libdb5.3,libglib2.0-0,zlib1g,libmicrohttpd12|./usr/bin/lorvi"
  "libvarnu-lorvi-java|libvarnu-lorvi1 (= ,java11-runtime-headless|./usr/share/java/varnu-lorvi.jar"
  "libvarnu-lorvi-cil|libvarnu-lorvi1 (= ,mono-runtime|./usr/${LIBDIR}/cli/Varnu.Lorvi.dll.config"
  "python3-varnu-lorvi|python3 (>= ,libdb5.3,libglib2.0-0|./usr/${PYTHON_DIR}/varnu_lorvi/__init__.pyi")
foreach(row ${packages})
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 name)
  list(GET row 1 needed)
  list(GET row 2 file)
  file(GLOB deb "${debs}/${name}_*.deb")
  if(NOT deb)
    message(FATAL_ERROR "cpack made no package ${name}")
  endif()
  set(deb_${name} "${deb}")
  lorvi_run_checked(depends dpkg-deb -f "${deb}" Depends)
  string(REPLACE "," ";" needed "${needed}")
  foreach(dependency ${needed})
    string(FIND "${depends}" "${dependency}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${name} does not depend on ${dependency}: ${depends}")
    endif()
  endforeach()
  lorvi_run_checked(contents dpkg-deb -c "${deb}")
  string(FIND "${contents}" " ${file}\n" at)
  string(FIND "${contents}" " ${file} -> " link_at)   # a symbolic link
  if(at EQUAL -1 AND link_at EQUAL -1)
    message(FATAL_ERROR "${name} does not carry ${file}:\n${contents}")
  endif()
endforeach()

set(root "${WORK_DIR}/root")
foreach(name libvarnu-lorvi1 libvarnu-lorvi-dev varnu-lorvi-tools python3-varnu-lorvi)
  lorvi_run_checked(ignored dpkg -x "${deb_${name}}" "${root}")
endforeach()

set(example_dir "${WORK_DIR}/example")
lorvi_cpp_example_write("${SOURCE_DIR}" "${example_dir}")
lorvi_cpp_example_pkg_config("${example_dir}" "${root}/usr" "${LIBDIR}" pkg_config_host)
lorvi_cpp_example_find_package("${example_dir}" "${root}/usr")

lorvi_run_checked(keys "${root}/usr/bin/lorvi" lemma etxean etxera)
if(NOT keys MATCHES "^etxean\t([^\n]+)\netxera\t([^\n]+)\n$" OR NOT CMAKE_MATCH_1 STREQUAL CMAKE_MATCH_2)
  message(FATAL_ERROR "the packaged lorvi gives no shared key to etxean and etxera:\n${keys}")
endif()

lorvi_readme_example("${SOURCE_DIR}/README.md" "Python" "python" example)
file(WRITE "${example_dir}/search.py" "${example}")
lorvi_run_checked(found ${CMAKE_COMMAND} -E env PYTHONDONTWRITEBYTECODE=1 PYTHONNOUSERSITE=1
  "PYTHONPATH=${root}/usr/${PYTHON_DIR}" ${PYTHON} "${example_dir}/search.py" "${example_dir}/index")
lorvi_expect_output("the README's Python example from the package" "doc1\nTrue\n" "${found}")
message(STATUS "the Debian packages work from ${root}")
file(REMOVE_RECURSE "${WORK_DIR}")
