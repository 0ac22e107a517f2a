# 32-bit Windows with MinGW-w64, where the standard calling convention
# decorates names; built to check the DLL's export table, not run.
set(KESTRO_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
