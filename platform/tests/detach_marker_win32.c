/* A library that says when its detach code runs as the process ends: the
 * process-end tests load it to see whether an end runs the libraries' exit
 * code. Written straight to the standard error handle: the C library may be
 * gone by then. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID ending) {
    (void)module;
    if (reason == DLL_PROCESS_DETACH && ending != NULL) {
        static const char said[] = "a library's detach code ran\n";
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), said, sizeof said - 1, &written, NULL);
    }
    return TRUE;
}
