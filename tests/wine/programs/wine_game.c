/* A Windows stand-in for the game client, built with mingw and run through the Wine runtime.
   It reports what it was given, asks the launch listener for a ticket and exits with a chosen code.

   Every path it is given is a Windows path. It writes its lines (UTF-8) to the file named by
   WINE_GAME_OUT: "arg", "env" (launch variables only), "cwd", "module", "reply <length field>
   <bytes>" after a ticket request when ZEP_LAUNCH_PORT and ZEP_LAUNCH_TOKEN are set, and
   "crash-folder <0|1>" (whether its crash-request folder opens). With WINE_GAME_CRASH_ID and
   WINE_GAME_CRASH_LOG set it leaves a crash log of that name beside itself and a crash request
   "<id>.json" naming it in the crash-request folder of its TARNELL_CRASH_CONTEXT.
   It waits for the file WINE_GAME_WAIT_FILE when that is set and exits with WINE_GAME_EXIT. */

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <wchar.h>

static FILE* out;

/* Writes a wide text as UTF-8. */
static void put_wide(const wchar_t* text) {
  char buffer[4 * MAX_PATH + 64];
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, sizeof buffer, NULL, NULL);
  if (n > 0) fputs(buffer, out);
}

static void line(const char* key, const wchar_t* value) {
  fprintf(out, "%s ", key);
  put_wide(value);
  fputc('\n', out);
}

/* The variable's value, or NULL when it is not set; `buffer` holds it. */
static const wchar_t* variable(const wchar_t* name, wchar_t* buffer, DWORD size) {
  DWORD n = GetEnvironmentVariableW(name, buffer, size);
  return n == 0 || n >= size ? NULL : buffer;
}

static int hex_value(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  return -1;
}

static int decode32(const wchar_t* text, unsigned char out32[32]) {
  if (text == NULL || wcslen(text) != 64) return 0;
  for (int i = 0; i < 32; ++i) {
    int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return 0;
    out32[i] = (unsigned char)(hi * 16 + lo);
  }
  return 1;
}

/* The launch listener's ticket request: "ZPQ1", the launch token, a 32-byte client key. */
static void ask_for_ticket(const wchar_t* port_text, const wchar_t* token_text) {
  unsigned char request[68] = {'Z', 'P', 'Q', '1'};
  if (!decode32(token_text, request + 4)) {
    fprintf(out, "reply bad-token\n");
    return;
  }
  memset(request + 36, 0x11, 32);
  WSADATA wsa;
  SOCKET s = INVALID_SOCKET;
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)_wtoi(port_text));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0 || (s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) == INVALID_SOCKET ||
      connect(s, (struct sockaddr*)&address, sizeof address) != 0 ||
      send(s, (const char*)request, sizeof request, 0) != (int)sizeof request) {
    fprintf(out, "reply connect-failed %d\n", WSAGetLastError());
    if (s != INVALID_SOCKET) closesocket(s);
    return;
  }
  unsigned char reply[512];
  int got = 0;
  for (int n; got < (int)sizeof reply && (n = recv(s, (char*)reply + got, sizeof reply - got, 0)) > 0;) got += n;
  closesocket(s);
  unsigned length = got >= 2 ? reply[0] | (reply[1] << 8) : 0;
  fprintf(out, "reply %u %d\n", length, got);
}

/* The crash-request folder of this launch: ".tarnell\crash-reports\<context>" in the game folder,
   the parent of the folder that holds the program. */
static int crash_folder(const wchar_t* context, wchar_t* folder, size_t size) {
  wchar_t module[MAX_PATH];
  DWORD n = GetModuleFileNameW(NULL, module, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 0;
  for (int cut = 0; cut < 2; ++cut) {
    wchar_t* slash = wcsrchr(module, L'\\');
    if (slash == NULL) return 0;
    *slash = 0;
  }
  return _snwprintf(folder, size, L"%ls\\.tarnell\\crash-reports\\%ls", module, context) > 0;
}

/* Writes `text` (UTF-8) as the file `name` in `folder`; whether it worked. */
static int write_file(const wchar_t* folder, const wchar_t* name, const char* text) {
  wchar_t path[2 * MAX_PATH];
  _snwprintf(path, 2 * MAX_PATH, L"%ls\\%ls", folder, name);
  FILE* file = _wfopen(path, L"wb");
  if (file == NULL) return 0;
  int written = fputs(text, file) >= 0;
  return fclose(file) == 0 && written;
}

/* The crash: a crash log in the program's folder, then the crash request that names it in the
   crash-request folder, as the game client leaves them. */
static void report_crash_folder(void) {
  wchar_t context[64], folder[MAX_PATH + 64];
  if (variable(L"TARNELL_CRASH_CONTEXT", context, 64) == NULL || !crash_folder(context, folder, MAX_PATH + 64)) return;
  DWORD attributes = GetFileAttributesW(folder);
  fprintf(out, "crash-folder %d\n", attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY));
  wchar_t id[64], log_name[64], system[MAX_PATH];
  if (variable(L"WINE_GAME_CRASH_ID", id, 64) == NULL || variable(L"WINE_GAME_CRASH_LOG", log_name, 64) == NULL) return;
  DWORD n = GetModuleFileNameW(NULL, system, MAX_PATH);
  wchar_t* slash = n > 0 && n < MAX_PATH ? wcsrchr(system, L'\\') : NULL;
  if (slash == NULL) return;
  *slash = 0;
  char text[512], id_text[64], log_text[64];
  WideCharToMultiByte(CP_UTF8, 0, id, -1, id_text, sizeof id_text, NULL, NULL);
  WideCharToMultiByte(CP_UTF8, 0, log_name, -1, log_text, sizeof log_text, NULL, NULL);
  int log_written = write_file(system, log_name, "Access violation at 0x0041c0de in l2.exe\r\nuser=hero01\r\n");
  _snprintf(text, sizeof text, "{\"format\":1,\"id\":\"%s\",\"time\":%lld,\"error\":\"%s\"}", id_text,
            (long long)time(NULL), log_text);
  wchar_t request_name[80];
  _snwprintf(request_name, 80, L"%ls.json", id);
  fprintf(out, "crash-written %d\n", log_written && write_file(folder, request_name, text));
}

int wmain(int argc, wchar_t** argv) {
  wchar_t buffer[4096];
  const wchar_t* out_path = variable(L"WINE_GAME_OUT", buffer, 4096);
  out = out_path ? _wfopen(out_path, L"wb") : NULL;
  if (out != NULL) {
    for (int i = 1; i < argc; ++i) line("arg", argv[i]);
    static const wchar_t* const names[] = {L"ZEP_LAUNCH_PORT", L"ZEP_LAUNCH_TOKEN", L"ZEP_STREAM_TOKEN",
                                           L"ZEP_REQUIRED_INTEGRITY_SHA256", L"TARNELL_CRASH_CONTEXT",
                                           L"TARNELL_LAUNCHER_GUI", L"WINEDLLOVERRIDES"};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
      wchar_t value[1024], text[1200];
      if (variable(names[i], value, 1024) == NULL) continue;
      _snwprintf(text, 1200, L"%ls=%ls", names[i], value);
      line("env", text);
    }
    if (GetCurrentDirectoryW(4096, buffer) > 0) line("cwd", buffer);
    if (GetModuleFileNameW(NULL, buffer, 4096) > 0) line("module", buffer);
    wchar_t port[32], token[128];
    if (variable(L"ZEP_LAUNCH_PORT", port, 32) && variable(L"ZEP_LAUNCH_TOKEN", token, 128)) ask_for_ticket(port, token);
    report_crash_folder();
    fclose(out);
  }
  if (variable(L"WINE_GAME_WAIT_FILE", buffer, 4096) != NULL)
    while (GetFileAttributesW(buffer) == INVALID_FILE_ATTRIBUTES) Sleep(20);
  return variable(L"WINE_GAME_EXIT", buffer, 4096) ? _wtoi(buffer) : 0;
}
