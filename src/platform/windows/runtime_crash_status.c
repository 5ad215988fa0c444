/* The crash debugger of the launcher's Wine prefix (its AeDebug "Debugger", run with "Auto" 1).
   Wine starts it as "<this program> <process id> <event>" when a program of the prefix meets an
   exception that nothing handles, instead of its own debugger and its "Program Error" window.
   It attaches to the crashed process and, at the exception's last chance, writes its 32-bit code
   as 8 hexadecimal digits to the file that the crashed process's environment names in
   TARNELL_EXIT_STATUS_FILE, then lets the process end with that code as its exit status at once:
   the Unix side of the runtime keeps only its low byte, so 0xC0000005 would read as exit code 5.
   When it cannot attach it ends at once, and the crashed process ends with its code by itself. */

#include <windows.h>

#include <stdio.h>
#include <wchar.h>

typedef LONG(WINAPI* QueryProcess)(HANDLE, int, void*, ULONG, ULONG*);

static int read_remote(HANDLE process, ULONG64 address, void* out, SIZE_T size) {
  SIZE_T got = 0;
  return ReadProcessMemory(process, (LPCVOID)(ULONG_PTR)address, out, size, &got) && got == size;
}

/* The environment block of `process`, read from its process parameters (those of a 32-bit
   process through its 32-bit PEB), up to `size` characters and cut at its end; whether it worked.
   A debugger that Wine starts has an environment of its own, not the crashed program's. */
static int crashed_environment(HANDLE process, wchar_t* block, SIZE_T size) {
  QueryProcess query = (QueryProcess)GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess");
  if (query == NULL) return 0;
  ULONG64 environment = 0;
  ULONG_PTR peb32 = 0;
  if (query(process, 26 /* ProcessWow64Information */, &peb32, sizeof peb32, NULL) == 0 && peb32 != 0) {
    ULONG parameters = 0, address = 0;
    if (!read_remote(process, peb32 + 0x10, &parameters, 4) || !read_remote(process, parameters + 0x48, &address, 4))
      return 0;
    environment = address;
  } else {
    ULONG_PTR basic[6] = {0}; /* PROCESS_BASIC_INFORMATION: the PEB's address is its second member */
    ULONG64 parameters = 0;
    if (query(process, 0 /* ProcessBasicInformation */, basic, sizeof basic, NULL) != 0 ||
        !read_remote(process, basic[1] + 0x20, &parameters, 8) ||
        !read_remote(process, parameters + 0x80, &environment, 8))
      return 0;
  }
  /* Page by page: the block ends somewhere in its last page. */
  SIZE_T done = 0;
  while (done < size) {
    ULONG64 at = environment + done * sizeof(wchar_t);
    SIZE_T chunk = (SIZE_T)((0x1000 - (at & 0xfff)) / sizeof(wchar_t));
    if (chunk == 0) chunk = 1;
    if (chunk > size - done) chunk = size - done;
    if (!read_remote(process, at, block + done, chunk * sizeof(wchar_t))) break;
    done += chunk;
    for (SIZE_T i = 1; i < done; ++i)
      if (block[i - 1] == 0 && block[i] == 0) return 1;
  }
  return 0;
}

/* Writes the code to the file that the crashed program's TARNELL_EXIT_STATUS_FILE names. */
static void write_status(HANDLE process, DWORD code) {
  static wchar_t block[32768];
  static const wchar_t name[] = L"TARNELL_EXIT_STATUS_FILE=";
  const size_t name_length = sizeof name / sizeof name[0] - 1;
  if (process == NULL || !crashed_environment(process, block, sizeof block / sizeof block[0])) return;
  const wchar_t* path = NULL;
  for (const wchar_t* entry = block; *entry != 0; entry += wcslen(entry) + 1)
    if (_wcsnicmp(entry, name, name_length) == 0) path = entry + name_length;
  if (path == NULL || *path == 0) return;
  char text[16];
  int length = _snprintf(text, sizeof text, "%08lx\n", (unsigned long)code);
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text, (DWORD)length, &written, NULL);
  FlushFileBuffers(file);
  CloseHandle(file);
}

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  DWORD pid = wcstoul(argv[1], NULL, 10);
  HANDLE event = (HANDLE)(ULONG_PTR)wcstoul(argv[2], NULL, 10);
  if (pid == 0 || !DebugActiveProcess(pid)) return 1;
  /* The crashed thread waits for this event before it raises the exception's last chance. */
  if (event != NULL) {
    SetEvent(event);
    CloseHandle(event);
  }
  HANDLE process = NULL;
  for (;;) {
    DEBUG_EVENT e;
    /* The crashed process sends its events at once; a minute without one ends the wait. */
    if (!WaitForDebugEvent(&e, 60000)) break;
    DWORD status = DBG_CONTINUE;
    switch (e.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT:
        process = e.u.CreateProcessInfo.hProcess;
        if (e.u.CreateProcessInfo.hFile != NULL) CloseHandle(e.u.CreateProcessInfo.hFile);
        break;
      case LOAD_DLL_DEBUG_EVENT:
        if (e.u.LoadDll.hFile != NULL) CloseHandle(e.u.LoadDll.hFile);
        break;
      case EXCEPTION_DEBUG_EVENT:
        /* Left unhandled, the last chance ends the process with the exception's code by its own
           hand (ended from here, Wine's loader would often leave with status 0). */
        if (!e.u.Exception.dwFirstChance) write_status(process, e.u.Exception.ExceptionRecord.ExceptionCode);
        if (!e.u.Exception.dwFirstChance || e.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT)
          status = DBG_EXCEPTION_NOT_HANDLED;
        break;
      case EXIT_PROCESS_DEBUG_EVENT: ContinueDebugEvent(e.dwProcessId, e.dwThreadId, DBG_CONTINUE); return 0;
      default: break;
    }
    ContinueDebugEvent(e.dwProcessId, e.dwThreadId, status);
  }
  if (process != NULL) TerminateProcess(process, 1);
  return 0;
}
