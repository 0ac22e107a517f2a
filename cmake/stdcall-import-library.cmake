# Remakes a 32-bit x86 DLL's import library so that callers can link to it.
# There a __stdcall function's symbol carries its argument size (_KestroGetA@16)
# while the DLL exports the plain name of the module-definition file; the
# linker's own import library has only the plain symbols, which no caller
# compiled against the header asks for. dlltool -k makes one that maps each
# decorated symbol to the plain export. The sizes come from the DLL's own
# symbol table, so the module-definition file stays one list for both builds.
#
#   cmake -DNM=... -DDLLTOOL=... -DDEF=exports.def -DDLL=X.dll -DIMPLIB=X.dll.a
#         -DWORK=dir -P stdcall-import-library.cmake
execute_process(COMMAND ${NM} --defined-only ${DLL} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} could not read ${DLL}")
endif()
file(STRINGS ${DEF} lines)
set(decorated "")
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^;" OR line MATCHES "^(LIBRARY|EXPORTS)")
    if(line MATCHES "^(LIBRARY|EXPORTS)")
      string(APPEND decorated "${line}\n")
    endif()
    continue()
  endif()
  if(symbols MATCHES " T _${line}@([0-9]+)\n")
    string(APPEND decorated "    ${line}@${CMAKE_MATCH_1}\n")
  elseif(symbols MATCHES " T _${line}\n")
    string(APPEND decorated "    ${line}\n")
  else()
    message(FATAL_ERROR "${DLL} defines no function ${line}")
  endif()
endforeach()
get_filename_component(def_name ${DEF} NAME_WE)
set(decorated_def ${WORK}/${def_name}-decorated.def)
file(WRITE ${decorated_def} "${decorated}")
execute_process(COMMAND ${DLLTOOL} -k -d ${decorated_def} -D ${DLL} -l ${IMPLIB} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${DLLTOOL} could not make ${IMPLIB}")
endif()
