/* A native module planted into a Wine prefix under the name of one of the runtime's own modules
   ("version.dll"), as another program of the user could: the test game reports whether the
   module it loaded under that name is this one. */

#include <windows.h>

__declspec(dllexport) int tarnell_planted(void) { return 1; }

__declspec(dllexport) DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR name, LPDWORD handle) {
  (void)name;
  if (handle != NULL) *handle = 0;
  return 0;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return TRUE;
}
