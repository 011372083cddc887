# installed_java.cmake: installs the project into a fresh prefix and uses the
# Java binding from there only: the README's example compiled and run with a
# plain java command line, then the binding tests with the library loaded by
# its path. Checks that the installed jar and library work without the build
# tree (the library finds the core beside itself).
# Usage: cmake -DBUILD_DIR= -DSOURCE_DIR= -DWORK_DIR= -DJAVA= -DJAVAC= -DTESTS_JAR= -DLIBDIR= -DHELPERS=
#        -P installed_java.cmake
include(${HELPERS})

set(prefix "${WORK_DIR}/prefix")
lorvi_install_fresh("${BUILD_DIR}" "${prefix}")
set(jar "${prefix}/share/java/varnu-lorvi.jar")
set(library_dir "${prefix}/${LIBDIR}")

set(example_dir "${WORK_DIR}/example")
file(REMOVE_RECURSE "${example_dir}")
file(MAKE_DIRECTORY "${example_dir}")
lorvi_readme_example("${SOURCE_DIR}/README.md" "Java" "java" example)
if(NOT example MATCHES "public class ([A-Za-z0-9_]+)")
  message(FATAL_ERROR "the README's Java example declares no public class")
endif()
set(main_class "${CMAKE_MATCH_1}")
file(WRITE "${example_dir}/${main_class}.java" "${example}")

lorvi_run_checked(ignored ${JAVAC} -encoding UTF-8 -cp "${jar}" -d "${example_dir}" "${example_dir}/${main_class}.java")
lorvi_run_checked(found ${JAVA} -cp "${jar}:${example_dir}" "-Djava.library.path=${library_dir}"
  ${main_class} "${example_dir}/index")
lorvi_expect_output("the README's Java example" "doc1\n" "${found}")

lorvi_run_checked(report ${JAVA} -Xcheck:jni -cp "${jar}:${TESTS_JAR}"
  "-Dvarnu.lorvi.library=${library_dir}/liblorvi_java.so" varnu.tests.LorviJavaTest)
if(NOT report MATCHES " 0 failed tests")
  message(FATAL_ERROR "binding tests against the installed files:\n${report}")
endif()
message(STATUS "installed Java binding works from ${prefix}")
file(REMOVE_RECURSE "${WORK_DIR}")
