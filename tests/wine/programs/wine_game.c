/* A Windows stand-in for the game client, built with mingw and run through the Wine runtime.
   It reports what it was given, asks the launch listener for a ticket and exits with a chosen code.

   Every path it is given is a Windows path. It writes its lines (UTF-8) to the file named by
   WINE_GAME_OUT: "arg", "env" (launch variables and WINEDLLOVERRIDES, by its first 200
   characters), "cwd", "module", "reply <length field>
   <bytes>" after each of its two ticket requests (two client keys, as the game confirms its
   start) when ZEP_LAUNCH_PORT and ZEP_LAUNCH_TOKEN are set, and
   "crash-folder <0|1>" (whether its crash-request folder opens). With WINE_GAME_CRASH_ID and
   WINE_GAME_CRASH_LOG set it leaves a crash log of that name beside itself and a crash request
   "<id>.json" naming it in the crash-request folder of its TARNELL_CRASH_CONTEXT.
   With WINE_GAME_WINDOW set it opens a window of that title whose picture changes about every 10 ms
   (WINE_GAME_SIZE "<width>x<height>" of its inside, else 320x240; the file WINE_GAME_SIZE_FILE,
   when it appears or changes, holds a new size "<width> <height>"), and with WINE_GAME_TONE it plays
   a 440 Hz tone through the sound driver (winmm, Wine's winepulse here) until it ends.
   With WINE_GAME_INPUT_OUT set as well it serves the stream host's input pipe
   "\\.\pipe\ZepStreamInput.<its Windows pid>" in message mode: a hello with its ZEP_STREAM_TOKEN
   gets a reply with its pid and window ("hello ok", else "hello rejected" and a refusal), each
   request a reply ("input <op> <a> <b>"; audio policy 3, a sound device of its own, is refused);
   the lines go to that file as they come. With WINE_GAME_PIPE_OF naming another program's image
   it serves that program's pipe instead (a foreign server of another game's pipe) and writes
   "serving" once the pipe exists.
   With WINE_GAME_LOAD set it loads that module and writes "load <name> <0|1> <path>": whether the
   module is the tests' planted one (it exports "tarnell_planted") and where it was loaded from.
   It waits for the file WINE_GAME_WAIT_FILE when that is set and exits with WINE_GAME_EXIT, or,
   with WINE_GAME_CRASH set, crashes by a write through a null pointer. */

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <mmsystem.h>
#include <tlhelp32.h>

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

/* The launch listener's ticket request: "ZPQ1", the launch token, a 32-byte client key (32 times
   `key`). */
static void ask_for_ticket(const wchar_t* port_text, const wchar_t* token_text, unsigned char key) {
  unsigned char request[68] = {'Z', 'P', 'Q', '1'};
  if (!decode32(token_text, request + 4)) {
    fprintf(out, "reply bad-token\n");
    return;
  }
  memset(request + 36, key, 32);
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

/* The picture: a band that moves across a background whose shade follows the clock. */
static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_TIMER) {
    InvalidateRect(window, NULL, FALSE);
    return 0;
  }
  if (message == WM_PAINT) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    RECT inside;
    GetClientRect(window, &inside);
    DWORD tick = GetTickCount() / 10;
    HBRUSH back = CreateSolidBrush(RGB(tick % 256, 96, 255 - tick % 256));
    FillRect(dc, &inside, back);
    DeleteObject(back);
    RECT band = inside;
    band.left = (LONG)(tick * 8 % (inside.right > 0 ? inside.right : 1));
    band.right = band.left + inside.right / 8 + 1;
    HBRUSH front = CreateSolidBrush(RGB(255, 255, 255));
    FillRect(dc, &band, front);
    DeleteObject(front);
    EndPaint(window, &paint);
    return 0;
  }
  return DefWindowProcW(window, message, w, l);
}

static HWND open_window(const wchar_t* title) {
  wchar_t size[32];
  int width = 320, height = 240;
  if (variable(L"WINE_GAME_SIZE", size, 32) != NULL && swscanf(size, L"%dx%d", &width, &height) != 2)
    width = 320, height = 240;
  WNDCLASSW type;
  memset(&type, 0, sizeof type);
  type.lpfnWndProc = window_procedure;
  type.hInstance = GetModuleHandleW(NULL);
  type.lpszClassName = L"WineGameWindow";
  type.hCursor = LoadCursorW(NULL, (LPCWSTR)IDC_ARROW);
  RegisterClassW(&type);
  RECT outside = {0, 0, width, height};
  AdjustWindowRect(&outside, WS_OVERLAPPEDWINDOW, FALSE);
  HWND window =
      CreateWindowW(L"WineGameWindow", title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, outside.right - outside.left,
                    outside.bottom - outside.top, NULL, NULL, type.hInstance, NULL);
  if (window != NULL) SetTimer(window, 1, 10, NULL);
  return window;
}

/* Gives the window's inside the size that the file names, when it names a new one. */
static void follow_size_file(HWND window, const wchar_t* path) {
  static char last[64];
  char text[64] = {0};
  FILE* file = _wfopen(path, L"rb");
  if (file == NULL) return;
  size_t n = fread(text, 1, sizeof text - 1, file);
  fclose(file);
  text[n] = 0;
  int width = 0, height = 0;
  if (strcmp(text, last) == 0 || sscanf(text, "%d %d", &width, &height) != 2 || width <= 0 || height <= 0) return;
  memcpy(last, text, sizeof last);
  RECT outside = {0, 0, width, height};
  AdjustWindowRect(&outside, WS_OVERLAPPEDWINDOW, FALSE);
  SetWindowPos(window, NULL, 0, 0, outside.right - outside.left, outside.bottom - outside.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

/* A 440 Hz tone, 16-bit stereo at 48 kHz, queued as two buffers of a second each that play in turn. */
enum { kRate = 48000 };
static short tone_samples[2][kRate * 2];
static WAVEHDR tone_headers[2];

static HWAVEOUT start_tone(void) {
  WAVEFORMATEX format;
  memset(&format, 0, sizeof format);
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = 2;
  format.nSamplesPerSec = kRate;
  format.wBitsPerSample = 16;
  format.nBlockAlign = 4;
  format.nAvgBytesPerSec = kRate * 4;
  HWAVEOUT device = NULL;
  if (waveOutOpen(&device, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR) return NULL;
  for (int b = 0; b < 2; ++b) {
    for (int i = 0; i < kRate; ++i) {
      /* 440 Hz: 48000 / 440 is not whole, so the phase runs on across the two buffers. */
      int phase = (b * kRate + i) * 440 % kRate;
      short value = (short)(phase < kRate / 2 ? 8000 : -8000);
      tone_samples[b][2 * i] = tone_samples[b][2 * i + 1] = value;
    }
    tone_headers[b].lpData = (LPSTR)tone_samples[b];
    tone_headers[b].dwBufferLength = sizeof tone_samples[b];
    waveOutPrepareHeader(device, &tone_headers[b], sizeof tone_headers[b]);
    waveOutWrite(device, &tone_headers[b], sizeof tone_headers[b]);
  }
  return device;
}

/* Queues again each buffer that has played. */
static void keep_tone(HWAVEOUT device) {
  for (int b = 0; device != NULL && b < 2; ++b)
    if (tone_headers[b].dwFlags & WHDR_DONE) waveOutWrite(device, &tone_headers[b], sizeof tone_headers[b]);
}

/* The input pipe's records (little-endian): hello "ZEPS" 1 token[32]; request "S295" 1 op a b;
   reply "S295" 1 result pid window[8] reserved. */
static HWND game_window;
static const wchar_t* input_out_path;

static void put32(unsigned char* p, DWORD v) {
  for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (8 * i));
}
static DWORD get32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | (DWORD)p[3] << 24; }

static void input_line(const char* text) {
  FILE* file = _wfopen(input_out_path, L"ab");
  if (file == NULL) return;
  fputs(text, file);
  fclose(file);
}

/* The process whose pipe it serves: itself, or the process of the image WINE_GAME_PIPE_OF names. */
static DWORD pipe_owner(int* foreign) {
  wchar_t image[MAX_PATH];
  *foreign = variable(L"WINE_GAME_PIPE_OF", image, MAX_PATH) != NULL;
  if (!*foreign) return GetCurrentProcessId();
  DWORD found = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = snapshot != INVALID_HANDLE_VALUE && Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry))
    if (_wcsicmp(entry.szExeFile, image) == 0) found = entry.th32ProcessID;
  if (snapshot != INVALID_HANDLE_VALUE) CloseHandle(snapshot);
  return found;
}

static DWORD WINAPI serve_input(void* unused) {
  (void)unused;
  wchar_t name[64], token_text[128];
  unsigned char token[32];
  int have_token = variable(L"ZEP_STREAM_TOKEN", token_text, 128) && decode32(token_text, token);
  int foreign = 0;
  _snwprintf(name, 64, L"\\\\.\\pipe\\ZepStreamInput.%lu", (unsigned long)pipe_owner(&foreign));
  for (;;) {
    HANDLE pipe = CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                                   64, 64, 0, NULL);
    if (pipe == INVALID_HANDLE_VALUE) return 1;
    if (foreign) {
      input_line("serving\n");
      foreign = 0;
    }
    if (!ConnectNamedPipe(pipe, NULL) && GetLastError() != ERROR_PIPE_CONNECTED) {
      CloseHandle(pipe);
      continue;
    }
    int greeted = 0;
    for (;;) {
      unsigned char record[64], reply[28];
      DWORD got = 0, put = 0;
      if (!ReadFile(pipe, record, sizeof record, &got, NULL)) break;
      memset(reply, 0, sizeof reply);
      put32(reply, 0x53323935);
      put32(reply + 4, 1);
      char text[96];
      if (!greeted) {
        int good = got == 40 && get32(record) == 0x5A455053 && get32(record + 4) == 1 && have_token &&
                   memcmp(record + 8, token, 32) == 0;
        input_line(good ? "hello ok\n" : "hello rejected\n");
        if (!good) {
          put32(reply + 8, 5);
          WriteFile(pipe, reply, sizeof reply, &put, NULL);
          break;
        }
        greeted = 1;
      } else {
        if (got != 20) break;
        _snprintf(text, sizeof text, "input %lu %ld %ld\n", (unsigned long)get32(record + 8),
                  (long)(LONG)get32(record + 12), (long)(LONG)get32(record + 16));
        input_line(text);
        /* No sound device of its own (audio policy 3): its sound stays on the default output. */
        if (get32(record + 8) == 8 && get32(record + 12) == 3) {
          put32(reply + 8, ERROR_NOT_SUPPORTED);
          if (!WriteFile(pipe, reply, sizeof reply, &put, NULL)) break;
          continue;
        }
      }
      put32(reply + 12, GetCurrentProcessId());
      put32(reply + 16, (DWORD)(ULONG_PTR)game_window);
      if (!WriteFile(pipe, reply, sizeof reply, &put, NULL)) break;
    }
    FlushFileBuffers(pipe);
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
  }
}

int wmain(int argc, wchar_t** argv) {
  wchar_t buffer[4096];
  const wchar_t* out_path = variable(L"WINE_GAME_OUT", buffer, 4096);
  out = out_path ? _wfopen(out_path, L"wb") : NULL;
  if (out != NULL) {
    for (int i = 1; i < argc; ++i) line("arg", argv[i]);
    static const wchar_t* const names[] = {
        L"ZEP_LAUNCH_PORT",       L"ZEP_LAUNCH_TOKEN",     L"ZEP_STREAM_TOKEN", L"ZEP_REQUIRED_INTEGRITY_SHA256",
        L"TARNELL_CRASH_CONTEXT", L"TARNELL_LAUNCHER_GUI", L"WINEDLLOVERRIDES"};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
      /* A long value (the runtime's module list) is reported by its first 200 characters. */
      static wchar_t value[32768];
      wchar_t text[1200];
      if (variable(names[i], value, 32768) == NULL) continue;
      if (wcslen(value) > 200) value[200] = 0;
      _snwprintf(text, 1200, L"%ls=%ls", names[i], value);
      line("env", text);
    }
    if (GetCurrentDirectoryW(4096, buffer) > 0) line("cwd", buffer);
    if (GetModuleFileNameW(NULL, buffer, 4096) > 0) line("module", buffer);
    wchar_t port[32], token[128];
    if (variable(L"ZEP_LAUNCH_PORT", port, 32) && variable(L"ZEP_LAUNCH_TOKEN", token, 128)) {
      ask_for_ticket(port, token, 0x11);
      ask_for_ticket(port, token, 0x22);
    }
    report_crash_folder();
    wchar_t load[MAX_PATH];
    if (variable(L"WINE_GAME_LOAD", load, MAX_PATH) != NULL) {
      HMODULE module = LoadLibraryW(load);
      wchar_t from[MAX_PATH] = L"-";
      if (module != NULL) GetModuleFileNameW(module, from, MAX_PATH);
      fprintf(out, "load ");
      put_wide(load);
      fprintf(out, " %d ", module != NULL && GetProcAddress(module, "tarnell_planted") != NULL);
      put_wide(from);
      fputc('\n', out);
    }
    fclose(out);
  }
  wchar_t title[256];
  HWND window = variable(L"WINE_GAME_WINDOW", title, 256) ? open_window(title) : NULL;
  static wchar_t input_out[MAX_PATH];
  game_window = window;
  if ((input_out_path = variable(L"WINE_GAME_INPUT_OUT", input_out, MAX_PATH)) != NULL)
    CloseHandle(CreateThread(NULL, 0, serve_input, NULL, 0, NULL));
  HWAVEOUT tone = variable(L"WINE_GAME_TONE", buffer, 4096) ? start_tone() : NULL;
  static wchar_t size_file[MAX_PATH];
  const wchar_t* size_path = variable(L"WINE_GAME_SIZE_FILE", size_file, MAX_PATH);
  const wchar_t* wait = variable(L"WINE_GAME_WAIT_FILE", buffer, 4096);
  for (unsigned round = 0; wait != NULL && GetFileAttributesW(wait) == INVALID_FILE_ATTRIBUTES; ++round) {
    MSG message;
    while (PeekMessageW(&message, NULL, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    keep_tone(tone);
    if (window != NULL && size_path != NULL && round % 5 == 0) follow_size_file(window, size_path);
    MsgWaitForMultipleObjects(0, NULL, FALSE, 20, QS_ALLINPUT);
  }
  if (tone != NULL) {
    waveOutReset(tone);
    waveOutClose(tone);
  }
  if (window != NULL) DestroyWindow(window);
  if (variable(L"WINE_GAME_CRASH", buffer, 4096) != NULL) *(volatile int*)(ULONG_PTR)(GetTickCount() & 0) = 1;
  return variable(L"WINE_GAME_EXIT", buffer, 4096) ? _wtoi(buffer) : 0;
}
