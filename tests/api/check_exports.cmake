# The DLL's export table, as objdump -p reads it, holds exactly the functions
# the public header declares and the three Java native methods: no name more,
# none fewer, none decorated.
#
#   cmake -DOBJDUMP=... -DMODULE=KestroApi.dll -DHEADER=api/kestro_api.h -P check_exports.cmake
file(READ ${HEADER} header)
string(REGEX MATCHALL "KESTRO_EXPORT[ \t\r\n]+[A-Za-z_][A-Za-z0-9_]*[ \t\r\n]+KESTRO_CALL[ \t\r\n]+[A-Za-z_][A-Za-z0-9_]*[ \t\r\n]*\\("
  declarations "${header}")
set(expected
  Java_com_tavrel_devicemanagement_orvex_KestroApi_KestroGet
  Java_com_tavrel_devicemanagement_orvex_KestroApi_KestroSet
  Java_com_tavrel_devicemanagement_orvex_KestroApi_KestroConfigFromFile)
foreach(declaration IN LISTS declarations)
  string(REGEX REPLACE ".*KESTRO_CALL[ \t\r\n]+([A-Za-z0-9_]+).*" "\\1" name "${declaration}")
  list(APPEND expected ${name})
endforeach()
list(LENGTH expected count)
if(NOT count EQUAL 10)
  message(FATAL_ERROR "${HEADER} declares ${count} exports with the Java methods, not 10: ${expected}")
endif()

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
set(exported "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^\\[ *[0-9]+\\] " "" name "${entry}")
  list(APPEND exported "${name}")
endforeach()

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
