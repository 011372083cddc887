# check_exports.cmake: checks that a binding library exports exactly the
# expected functions and that the only core symbols it binds to are the factory
# Lorvi::createInstance(const char*) and the non-virtual calls added since
# (Lorvi::errorCode, Lorvi::errorMessage, Lorvi::remove, compactIndex, the
# batch calls, ResultIterator::status, errorCode and errorMessage, search,
# indexDocument); every
# other core call goes through the objects' virtual tables. An ELF library is
# read with nm, a Windows DLL with
# objdump -p (its export table, and its imports from varnu_lorvi.dll).
# Usage: cmake -DNM=<nm> | -DOBJDUMP=<objdump> -DLIBRARY=<file> "-DEXPECTED=<name;name;...>"
#          -P check_exports.cmake
foreach(required LIBRARY EXPECTED)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "check_exports: ${required} is not set")
  endif()
endforeach()

function(listing_lines out_var)
  execute_process(COMMAND ${ARGN} ${LIBRARY}
    OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "check_exports: ${ARGN} failed on ${LIBRARY}: ${errors}")
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(${out_var} "${lines}" PARENT_SCOPE)
endfunction()

# dynamic_symbols(out defined|undefined): the names the library exports, or
# those it imports from the core, sorted.
function(dynamic_symbols out_var kind)
  set(names "")
  if(DEFINED OBJDUMP)
    listing_lines(lines ${OBJDUMP} -p)
    set(section "")
    foreach(line IN LISTS lines)
      if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
        set(section exports)
      elseif(line MATCHES "DLL Name: (.*)$")
        set(section "import ${CMAKE_MATCH_1}")
      elseif(line MATCHES "^[ \t]*$")
        set(section "")
      elseif(kind STREQUAL "defined" AND section STREQUAL "exports" AND line MATCHES "\\] ([^ \t]+)$")
        list(APPEND names "${CMAKE_MATCH_1}")
      elseif(kind STREQUAL "undefined" AND section MATCHES "^import varnu_lorvi"
             AND line MATCHES "^[ \t]*[0-9a-f]+[ \t]+[0-9]+[ \t]+([^ \t]+)")
        list(APPEND names "${CMAKE_MATCH_1}")
      endif()
    endforeach()
  else()
    listing_lines(lines ${NM} -D --${kind}-only)
    foreach(line IN LISTS lines)
      if(line MATCHES "([^ \t]+)[ \t]*$")
        list(APPEND names "${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endif()
  list(SORT names)
  set(${out_var} "${names}" PARENT_SCOPE)
endfunction()

dynamic_symbols(exported defined)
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

# The factory, and the calls added to the interface later as non-virtual
# functions (so that the virtual tables stay as they were): Lorvi::errorCode,
# Lorvi::errorMessage, Lorvi::remove, Lorvi::lookup with flags, compactIndex, the batch calls,
# ResultIterator's status, errorCode and errorMessage, which say why a query
# was refused, the ranked search with document properties (varnu/search.h),
# openIndex, which takes the open options (varnu/operations.h), and the walk
# of a folder (varnu/walk.h).
set(factory "_ZN5varnu5lorvi5Lorvi14createInstanceEPKc")
set(core_calls ${factory}
  "_ZN5varnu5lorvi9openIndexEPKcj"
  "_ZN5varnu5lorvi5Lorvi9errorCodeEv"
  "_ZN5varnu5lorvi5Lorvi12errorMessageEv"
  "_ZN5varnu5lorvi5Lorvi6removeEPKc"
  "_ZN5varnu5lorvi5Lorvi6lookupEPKcj"
  "_ZN5varnu5lorvi12compactIndexERNS0_5LorviEPNS0_13CompactReportE"
  "_ZN5varnu5lorvi5Lorvi10beginBatchEv"
  "_ZN5varnu5lorvi5Lorvi11commitBatchEv"
  "_ZN5varnu5lorvi5Lorvi10abortBatchEv"
  "_ZNK5varnu5lorvi14ResultIterator6statusEv"
  "_ZNK5varnu5lorvi14ResultIterator9errorCodeEv"
  "_ZNK5varnu5lorvi14ResultIterator12errorMessageEv"

  "_ZN5varnu5lorvi6searchERNS0_5LorviEPKcRKNS0_13SearchOptionsEPNS0_13SearchResultsE"
  "_ZN5varnu5lorvi13indexDocumentERNS0_5LorviEPKcS4_S4_RKNS0_18DocumentPropertiesE"
  "_ZN5varnu5lorvi14indexDirectoryERNS0_5LorviEPKcRKNS0_16DirectoryOptionsEPNS0_15DirectoryReportE")
list(SORT core_calls)
dynamic_symbols(imported undefined)
set(core_imports "")
foreach(name IN LISTS imported)
  if(name MATCHES "varnu")
    list(APPEND core_imports "${name}")
  endif()
endforeach()
list(SORT core_imports)
if(NOT core_imports STREQUAL core_calls)
  message(FATAL_ERROR "check_exports: ${LIBRARY} must bind to the core only through "
    "${core_calls}; it imports: ${core_imports}")
endif()
list(LENGTH exported count)
message(STATUS "check_exports: ${LIBRARY} exports exactly the ${count} expected functions")
