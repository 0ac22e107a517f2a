# A shared library's exports hold exactly the functions its public header
# declares: no name more, none fewer, none decorated, no test seam and no
# instance of a standard template. Two readers of the exports: nm -D
# --defined-only for an ELF library, objdump -p's export name table for a
# DLL. Two headers: the module's (its KESTRO_EXPORT declarations and the
# three Java native methods, ten names in all) and the management library's
# (its QXAPI_EXPORT declarations, the QX_ functions).
#
#   cmake -DOBJDUMP=... -DMODULE=KestroApi.dll -DHEADER=api/kestro_api.h -P check_exports.cmake
#   cmake -DNM=nm -DMODULE=libqxapi.so -DHEADER=platform/qxapi.h -P check_exports.cmake
#   cmake -DNM=nm -DJAVA=OFF -DMODULE=libkestroapi.so -DHEADER=api/kestro_api.h -P check_exports.cmake
#   (MORE_HEADER: a second header whose declarations the library exports too)
file(READ ${HEADER} header)
if(DEFINED MORE_HEADER)
  file(READ ${MORE_HEADER} more)
  string(APPEND header "\n${more}")
endif()
if(header MATCHES "KESTRO_CALL")
  string(REGEX MATCHALL "KESTRO_EXPORT[ \t\r\n]+[A-Za-z_][A-Za-z0-9_]*[ \t\r\n]+KESTRO_CALL[ \t\r\n]+[A-Za-z_][A-Za-z0-9_]*[ \t\r\n]*\\("
    declarations "${header}")
  # A build without Java (-DJAVA=OFF) has the seven C functions alone.
  set(expected "")
  set(expected_count 7)
  if(NOT DEFINED JAVA OR JAVA)
    set(expected
      Java_com_tavrel_devicemanagement_orvex_KestroApi_KestroGet
      Java_com_tavrel_devicemanagement_orvex_KestroApi_KestroSet
      Java_com_tavrel_devicemanagement_orvex_KestroApi_KestroConfigFromFile)
    set(expected_count 10)
  endif()
else()
  # A declaration starts its line: QXAPI_EXPORT, the type, the name, "(".
  string(REGEX MATCHALL "\nQXAPI_EXPORT[ \t][^;(\n]*[ \t*][A-Za-z_][A-Za-z0-9_]*[ \t]*\\("
    declarations "${header}")
  set(expected "")
endif()
foreach(declaration IN LISTS declarations)
  string(REGEX REPLACE ".*[ \t\r\n*]([A-Za-z_][A-Za-z0-9_]*)[ \t\r\n]*\\($" "\\1" name "${declaration}")
  list(APPEND expected ${name})
endforeach()
list(LENGTH expected count)
if(DEFINED expected_count AND NOT count EQUAL expected_count)
  message(FATAL_ERROR "${HEADER} declares ${count} exports, not ${expected_count}: ${expected}")
endif()
if(count EQUAL 0)
  message(FATAL_ERROR "${HEADER} declares no exports")
endif()

set(exported "")
if(DEFINED NM)
  execute_process(COMMAND ${NM} -D --defined-only --format=posix ${MODULE}
    OUTPUT_VARIABLE table RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${NM} could not read ${MODULE}")
  endif()
  string(REGEX MATCHALL "[^\n]+" entries "${table}")
  foreach(entry IN LISTS entries)
    # A version script's nodes show up as absolute symbols.
    if(entry MATCHES "^[^ ]+ A ")
      continue()
    endif()
    string(REGEX REPLACE " .*" "" name "${entry}")
    list(APPEND exported "${name}")
  endforeach()
else()
  execute_process(COMMAND ${OBJDUMP} -p ${MODULE} OUTPUT_VARIABLE table RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${OBJDUMP} could not read ${MODULE}")
  endif()
  string(FIND "${table}" "[Ordinal/Name Pointer] Table" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "${MODULE} has no export name table")
  endif()
  string(SUBSTRING "${table}" ${start} -1 table)
  string(FIND "${table}" "\n\n" end)
  string(SUBSTRING "${table}" 0 ${end} table)
  string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" entries "${table}")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "^\\[ *[0-9]+\\] " "" name "${entry}")
    list(APPEND exported "${name}")
  endforeach()
endif()

list(SORT expected)
list(SORT exported)
if(NOT exported STREQUAL expected)
  set(missing ${expected})
  list(REMOVE_ITEM missing ${exported})
  set(extra ${exported})
  list(REMOVE_ITEM extra ${expected})
  message(FATAL_ERROR "${MODULE} exports do not match ${HEADER}\n  missing: ${missing}\n  extra: ${extra}")
endif()
message(STATUS "${MODULE}: exactly its ${count} names")
