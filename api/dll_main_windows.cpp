// The DLL's entry point. It only reports success: the process-wide connection
// is a static object, constructed by the C runtime before DllMain is called
// and destroyed after it at unload, which closes a session still open.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
