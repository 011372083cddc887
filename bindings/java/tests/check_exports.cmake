# check_exports.cmake: checks that a binding library exports exactly the
# expected functions and that the only core symbol it binds to is the factory
# Lorvi::createInstance(const char*); every other core call goes through the
# objects' virtual tables.
# Usage: cmake -DNM=<nm> -DLIBRARY=<file> "-DEXPECTED=<name;name;...>" -P check_exports.cmake
foreach(required NM LIBRARY EXPECTED)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "check_exports: ${required} is not set")
  endif()
endforeach()

function(dynamic_symbols out_var)
  execute_process(COMMAND ${NM} -D ${ARGN} ${LIBRARY}
    OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "check_exports: ${NM} failed on ${LIBRARY}: ${errors}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(names "")
  foreach(line IN LISTS lines)
    if(line MATCHES "([^ \t]+)[ \t]*$")
      list(APPEND names "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(SORT names)
  set(${out_var} "${names}" PARENT_SCOPE)
endfunction()

dynamic_symbols(exported --defined-only)
set(expected ${EXPECTED})
list(SORT expected)
if(NOT exported STREQUAL expected)
  set(extra ${exported})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  if(exported)
    list(REMOVE_ITEM missing ${exported})
  endif()
  message(FATAL_ERROR "check_exports: ${LIBRARY} exports the wrong set.\n"
    "  missing: ${missing}\n  unexpected: ${extra}")
endif()

set(factory "_ZN5varnu5lorvi5Lorvi14createInstanceEPKc")
dynamic_symbols(imported --undefined-only)
set(core_imports "")
foreach(name IN LISTS imported)
  if(name MATCHES "varnu")
    list(APPEND core_imports "${name}")
  endif()
endforeach()
if(NOT core_imports STREQUAL factory)
  message(FATAL_ERROR "check_exports: ${LIBRARY} must bind to the core only through "
    "${factory}; it imports: ${core_imports}")
endif()
list(LENGTH exported count)
message(STATUS "check_exports: ${LIBRARY} exports exactly the ${count} expected functions")
