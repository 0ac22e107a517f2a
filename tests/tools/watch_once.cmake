# kestro watch --once sees a change that kestro set commits while it waits,
# for Windows (run under Wine): the two run as one pipeline. The setter
# cannot tell when the watch is open (Wine may take seconds to start a
# program on a loaded machine), so it changes the setting every two seconds,
# between two values, ten times.
#
#   cmake -DEMULATOR=wine -DKESTRO=kestro.exe -DSTORE=FILE -P watch_once.cmake
if(NOT DEFINED SETTER)
  set(ENV{KESTRO_STORE} ${STORE})
  execute_process(COMMAND ${EMULATOR} ${KESTRO} get Display/Brightness RESULT_VARIABLE made OUTPUT_QUIET)
  if(NOT made EQUAL 0)
    message(FATAL_ERROR "kestro get failed: ${made}")
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DSETTER=1 -DEMULATOR=${EMULATOR} -DKESTRO=${KESTRO} -P ${CMAKE_CURRENT_LIST_FILE}
    COMMAND ${EMULATOR} ${KESTRO} watch --once --timeout 60 Display
    OUTPUT_VARIABLE out RESULTS_VARIABLE results)
  if(NOT results STREQUAL "0;0" OR NOT out MATCHES "^Display/Brightness = 4[45]\r?\n$")
    message(FATAL_ERROR "watch and set ended ${results}, the watch printed: ${out}")
  endif()
else()
  foreach(value 44 45 44 45 44 45 44 45 44 45)
    execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 2)
    execute_process(COMMAND ${EMULATOR} ${KESTRO} set Display/Brightness=${value} RESULT_VARIABLE set
      OUTPUT_QUIET ERROR_QUIET)
    if(NOT set EQUAL 0)
      message(FATAL_ERROR "kestro set failed: ${set}")
    endif()
  endforeach()
endif()
