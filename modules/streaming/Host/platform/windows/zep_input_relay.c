/* The stream host's relay to the input pipe of a game that runs under Wine: a Windows program run
   by the same Wine runtime and prefix as the game, the only side that can open the game's pipe.

   Usage: zep-input-relay.exe <image name> <unix pid>. It finds the one process of that image name
   (Toolhelp snapshot; none or several is an error), opens "\\.\pipe\ZepStreamInput.<its pid>" in
   message mode, checks that the pipe's server is that process, writes one byte "R" (ready) to
   standard output and then passes records: from
   standard input a 40-byte hello, then 20-byte requests; each is written to the pipe as one
   message and the game's 28-byte reply goes to standard output. In a reply the Windows pid of
   the game becomes <unix pid> (the process the host knows) and the window handle becomes the X
   window that Wine made for it, so the host checks and captures both as for a native game.
   A reply of another length ends the relay. Exit codes: 0 standard input ended, 1 usage, 2 no
   game process of that name, 3 pipe absent or busy, 4 pipe server not the game, 5 pipe mode or
   transfer failed, 6 several game processes of that name, 7 pipe cannot be opened otherwise. */

#include <windows.h>
#include <tlhelp32.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

enum { kHelloSize = 40, kRequestSize = 20, kReplySize = 28 };
enum {
  kNoGame = 2,
  kPipeAbsentOrBusy = 3,
  kForeignServer = 4,
  kPipeFailed = 5,
  kSeveralGames = 6,
  kPipeUnavailable = 7
};

/* The process id of the one process whose image name is `name` (any letter case); 0 for none.
   `count` is how many there are: with several the relay cannot tell which game the host means. */
static DWORD find_game(const wchar_t* name, int* count) {
  *count = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  DWORD found = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (_wcsicmp(entry.szExeFile, name) != 0) continue;
    found = entry.th32ProcessID;
    ++*count;
  }
  CloseHandle(snapshot);
  return found;
}

static int read_exact(HANDLE from, unsigned char* data, DWORD size) {
  DWORD got = 0;
  while (got < size) {
    DWORD n = 0;
    if (!ReadFile(from, data + got, size - got, &n, NULL) || n == 0) return 0;
    got += n;
  }
  return 1;
}

static int write_exact(HANDLE to, const unsigned char* data, DWORD size) {
  DWORD put = 0;
  while (put < size) {
    DWORD n = 0;
    if (!WriteFile(to, data + put, size - put, &n, NULL) || n == 0) return 0;
    put += n;
  }
  return 1;
}

static DWORD get32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | (DWORD)p[3] << 24; }

static void put32(unsigned char* p, DWORD v) {
  for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (8 * i));
}

/* The reply as the host reads it: the game's pid and window as Linux names them. A reply of
   another process keeps a pid that the host refuses. */
static void translate(unsigned char* reply, DWORD game, DWORD unix_pid) {
  if (get32(reply + 12) == game) put32(reply + 12, unix_pid);
  HWND window = (HWND)(ULONG_PTR)get32(reply + 16);
  if (window == NULL) return;
  /* winex11 keeps the X window of a top-level window in this property. */
  ULONG_PTR x_window = (ULONG_PTR)GetPropW(window, L"__wine_x11_whole_window");
  put32(reply + 16, (DWORD)x_window);
  put32(reply + 20, 0);
}

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 1;
  const DWORD unix_pid = (DWORD)wcstoul(argv[2], NULL, 10);
  int count = 0;
  const DWORD game = find_game(argv[1], &count);
  if (count == 0) return kNoGame;
  if (count > 1) return kSeveralGames;
  wchar_t name[64];
  _snwprintf(name, 64, L"\\\\.\\pipe\\ZepStreamInput.%lu", (unsigned long)game);
  HANDLE pipe = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                            SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, NULL);
  if (pipe == INVALID_HANDLE_VALUE)
    return GetLastError() == ERROR_PIPE_BUSY || GetLastError() == ERROR_FILE_NOT_FOUND ? kPipeAbsentOrBusy
                                                                                       : kPipeUnavailable;
  ULONG server = 0;
  if (!GetNamedPipeServerProcessId(pipe, &server) || server != game) return kForeignServer;
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!SetNamedPipeHandleState(pipe, &mode, NULL, NULL)) return kPipeFailed;

  HANDLE in = GetStdHandle(STD_INPUT_HANDLE), out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!write_exact(out, (const unsigned char*)"R", 1)) return kPipeFailed;
  unsigned char record[kHelloSize], reply[kReplySize + 1];
  for (DWORD size = kHelloSize;; size = kRequestSize) {
    if (!read_exact(in, record, size)) break;
    DWORD got = 0;
    BOOL moved = TransactNamedPipe(pipe, record, size, reply, sizeof reply, &got, NULL);
    SecureZeroMemory(record, sizeof record);
    if (!moved || got != kReplySize) return kPipeFailed;
    translate(reply, game, unix_pid);
    if (!write_exact(out, reply, kReplySize)) return kPipeFailed;
  }
  CloseHandle(pipe);
  return 0;
}
