# Debian packages made by CPack from the install components (cpack -G DEB in
# a build tree): the library, its development files, the command-line tool,
# and the Java, C# and Python bindings. Shared-library dependencies come from
# dpkg-shlibdeps; the packages' dependencies on each other and on the
# language runtimes are listed here.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varnu-lorvi)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "embeddable full-text search for Basque documents")
set(CPACK_PACKAGE_CONTACT "varnu lorvi developers <varnu-lorvi@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libvarnu_lorvi.so.1 of the runtime package, which the bindings link; their
# dependency on that package is listed below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/api)

set(lorvi_deb_same_version "(= ${PROJECT_VERSION})")
set(lorvi_deb_library "libvarnu-lorvi${PROJECT_VERSION_MAJOR}")

set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${lorvi_deb_library})
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "varnu lorvi: full-text search library for Basque documents\n The shared library: indexes documents in a Berkeley DB environment and\n finds the documents holding any inflected form of the query words.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvarnu-lorvi-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${lorvi_deb_library} ${lorvi_deb_same_version}")
# The static lemma archive links against GLib.
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "libglib2.0-dev")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "varnu lorvi: development files\n Headers varnu/lorvi.h and varnu/lemma.h, the pkg-config file varnu-lorvi.pc,\n the CMake package VarnuLorvi and the static lemma archive.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME varnu-lorvi-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION text)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "varnu lorvi: command-line tool\n lorvi indexes files, searches an index and prints lemma keys.")

if(LORVI_BUILD_BINDINGS)
  list(APPEND CPACK_COMPONENTS_ALL java csharp)
  set(CPACK_DEBIAN_JAVA_PACKAGE_NAME libvarnu-lorvi-java)
  set(CPACK_DEBIAN_JAVA_PACKAGE_SECTION java)
  set(CPACK_DEBIAN_JAVA_PACKAGE_DEPENDS
    "${lorvi_deb_library} ${lorvi_deb_same_version}, default-jre-headless | java11-runtime-headless")
  set(CPACK_COMPONENT_JAVA_DESCRIPTION
    "varnu lorvi: Java binding\n The jar varnu-lorvi.jar (package varnu) and its native library.")

  set(CPACK_DEBIAN_CSHARP_PACKAGE_NAME libvarnu-lorvi-cil)
  set(CPACK_DEBIAN_CSHARP_PACKAGE_SECTION cli-mono)
  set(CPACK_DEBIAN_CSHARP_PACKAGE_DEPENDS
    "${lorvi_deb_library} ${lorvi_deb_same_version}, mono-runtime, libmono-corlib4.5-cil")
  set(CPACK_COMPONENT_CSHARP_DESCRIPTION
    "varnu lorvi: C# binding\n The assembly Varnu.Lorvi.dll (namespace Varnu.Lorvi) and its native library.")
endif()

if(LORVI_BUILD_PYTHON)
  list(APPEND CPACK_COMPONENTS_ALL python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-varnu-lorvi)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  # The extension is built for one interpreter version's ABI.
  set(lorvi_python_this ${LORVI_PYTHON_VERSION_MAJOR}.${LORVI_PYTHON_VERSION_MINOR})
  math(EXPR lorvi_python_next "${LORVI_PYTHON_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3 (>= ${lorvi_python_this}), python3 (<< ${LORVI_PYTHON_VERSION_MAJOR}.${lorvi_python_next})")
  set(CPACK_COMPONENT_PYTHON_DESCRIPTION
    "varnu lorvi: Python module\n The package varnu_lorvi, which carries the library inside itself.")
endif()

include(CPack)
