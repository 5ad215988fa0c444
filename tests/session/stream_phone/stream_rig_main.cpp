// The launcher's side of the end-to-end streaming run, driven by stream_phone.test.mjs over JSON
// lines: the page's stream commands through the dispatch entry (demonstration off), one
// coordinator double serving the launcher's routes and the stream host's, a paired phone whose
// signals the browser supplies, the real stream host and the stand-in game with its window, tone
// and input socket, under a virtual X server and a sound server of the run's own.
//   stream_rig HOST_PROGRAM GAME_PROGRAM WIDTH HEIGHT
// Events go to the descriptor that standard output was at the start (one JSON object a line,
// "event" naming it); everything else any library prints goes to standard error. Commands come
// on standard input: {"cmd":"answer"|"ice","data":...} become the phone's signals,
// {"cmd":"size","width":W,"height":H} resizes the game's window, {"cmd":"stop"} is the page's
// streamDisable; the end of input ends the run.
// With STREAM_RIG_WINE_GAME naming the Windows test game, GAME_PROGRAM is not used: that game
// runs as "system/L2.exe" through Debian's Wine (the launcher's runtime a link to it, a prefix of
// the run's own, a Wine server that ends with the last Wine process) with its window, tone and
// input pipe, and the "done" event tells whether a Wine server of the prefix still runs.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "account/account_store.hpp"
#include "common/temp_dir.hpp"
#include "common/xvfb.hpp"
#include "platform/process.hpp"
#include "session/dispatch.hpp"
#include "session/live_stream_commands.hpp"
#include "session/live_stream_host.hpp"
#include "session/live_stream_windows.hpp"
#include "session/page_desk_helpers.hpp"
#include "stream_host/host_helpers.hpp"
#include "stream_host/sound_helpers.hpp"
#include "streaming/coordinator_double_helpers.hpp"
#include "support/ascii.hpp"

namespace {

using json = nlohmann::json;
namespace account = tarnell::account;
namespace platform = tarnell::platform;
namespace context = tarnell::context;
namespace session = tarnell::session;
namespace test = tarnell::test;
using tarnell::Runtime;
using tarnell::Status;
using test::RecordedRequest;
using test::Response;

const std::string kPhoneId = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kSessionId = "00112233445566778899aabbccddeeff";
const std::string kStreamToken = std::string(64, 'e');
const std::string kMasterSession = std::string(64, '5');

// ---- events ----

std::mutex g_out_mutex;
int g_events = -1;

void emit(const json& event) {
  const std::string line = event.dump() + "\n";
  std::lock_guard lock(g_out_mutex);
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(g_events, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::vector<int> descendants();

// A run that cannot go on ends what it started (the host, the game, the servers) with itself.
[[noreturn]] void give_up(const std::string& why) {
  emit({{"event", "error"}, {"message", why}});
  for (int pid : descendants()) ::kill(pid, SIGKILL);
  std::_Exit(1);
}

// The processes below this one, from /proc.
std::vector<int> descendants() {
  std::map<int, int> parent;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (state != 'Z') parent[std::stoi(name)] = ppid;
  }
  std::vector<int> out;
  std::set<int> ours{::getpid()};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent) {
      if (ours.contains(ppid) && !ours.contains(pid)) {
        ours.insert(pid);
        out.push_back(pid);
        grew = true;
      }
    }
  }
  return out;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---- the Windows game under Wine ----

const std::filesystem::path kWineLoader = "/usr/lib/wine/wine64";

std::string windows_path(const std::filesystem::path& path) { return session::drive_z_text(path.string()); }

// Runs Wine's own program in the prefix and waits for it; whether it worked.
bool run_wine(const std::vector<std::string>& environment, std::vector<std::string> arguments) {
  platform::ProcessRequest start;
  start.program = kWineLoader;
  start.arguments = std::move(arguments);
  start.environment = environment;
  start.environment.push_back("WINEDLLOVERRIDES=mscoree,mshtml=");  // Mono and Gecko are not installed
  start.stdin_mode = platform::StreamMode::null;
  auto child = platform::spawn_process(start);
  if (!child) return false;
  auto status = child->wait();
  return status && status->success();
}

// Whether a process of this user serves the Wine prefix (its server's folder is its working one).
bool wine_server_running(const std::filesystem::path& prefix) {
  struct stat info {};
  if (::stat(prefix.c_str(), &info) != 0) return false;
  char name[96];
  std::snprintf(name, sizeof name, "server-%llx-%llx", static_cast<unsigned long long>(info.st_dev),
                static_cast<unsigned long long>(info.st_ino));
  const auto server = std::filesystem::path("/tmp") / (".wine-" + std::to_string(::getuid())) / name;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path() / "cwd", link_ec) == server) return true;
  }
  return false;
}

// ---- the coordinator's host routes ----

// The stream host's side of the coordinator: the heartbeat that hands out the phone's session
// request, the decision, the ICE servers and the signals both ways.
class HostRoutes {
 public:
  HostRoutes(test::HttpDouble& server, const std::string& host_id, zep::test::Phone phone) : phone_(std::move(phone)) {
    const std::string base = "/v1/hosts/" + tarnell::ascii_lower(host_id);
    server.route("POST", base + "/runtime", [this](const RecordedRequest& r) {
      std::lock_guard lock(mutex_);
      last_runtime_ = json::parse(r.body, nullptr, false);
      json answer = json::object();
      if (!status_.empty())
        answer["session"] = {{"id", kSessionId},
                             {"status", status_},
                             {"deviceId", phone_.device_id},
                             {"nonce", phone_.nonce},
                             {"proof", phone_.request_proof()}};
      return Response::json(200, answer.dump());
    });
    server.route("POST", base + "/sessions/" + kSessionId + "/decision", [this](const RecordedRequest& r) {
      const bool accept = json::parse(r.body).at("accept").get<bool>();
      {
        std::lock_guard lock(mutex_);
        if (accept) status_ = "connecting";
      }
      emit({{"event", "decision"}, {"accept", accept}});
      return Response::json(200, "{}");
    });
    server.route("GET", base + "/sessions/" + kSessionId + "/ice",
                 [](const RecordedRequest&) { return Response::json(200, "[]"); });
    server.route("POST", base + "/sessions/" + kSessionId + "/signals", [this](const RecordedRequest& r) {
      json signal = json::parse(r.body);
      {
        std::lock_guard lock(mutex_);
        if (signal.contains("nonce") && signal["nonce"].is_string()) host_nonce_ = signal["nonce"];
      }
      emit({{"event", "signal"}, {"kind", signal.value("kind", "")}, {"data", signal.value("data", "")}});
      return Response::json(200, "{}");
    });
    server.route("GET", base + "/sessions/" + kSessionId + "/signals", [this](const RecordedRequest& r) {
      std::lock_guard lock(mutex_);
      const std::int64_t after = std::stoll(r.query_fields().at("after"));
      json list = json::array();
      for (const auto& s : phone_signals_)
        if (s.at("sequence").get<std::int64_t>() > after) list.push_back(s);
      return Response::json(200, json{{"status", status_.empty() ? "stopped" : status_}, {"signals", list}}.dump());
    });
  }

  // The phone asks for a session: the next heartbeat carries its signed request.
  void request_session() {
    std::lock_guard lock(mutex_);
    status_ = "pending";
  }
  // A signal of the phone, signed for the host's nonce of this session.
  bool add_phone_signal(const std::string& kind, const std::string& data) {
    std::lock_guard lock(mutex_);
    if (host_nonce_.empty()) return false;
    phone_signals_.push_back(phone_.signal(kSessionId, host_nonce_, kind, data, ++sequence_));
    return true;
  }
  json last_runtime() {
    std::lock_guard lock(mutex_);
    return last_runtime_;
  }

 private:
  zep::test::Phone phone_;
  std::mutex mutex_;
  std::string status_;  // empty: no session
  std::string host_nonce_;
  std::vector<json> phone_signals_;
  std::int64_t sequence_ = 0;
  json last_runtime_;
};

// ---- the launcher ----

struct Launcher {
  test::RecordingDesk desk;
  Runtime rt{2, 1};
  context::Host host;

  json command(json message) {
    Status st = rt.block_on(session::dispatch_command(platform::App{}, host, desk.desk(), std::move(message)));
    if (!st) give_up("command failed: " + st.error().full_text());
    return desk.last("streamState").value_or(json());
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: stream_rig HOST_PROGRAM GAME_PROGRAM WIDTH HEIGHT\n");
    return 2;
  }
  g_events = ::dup(1);
  ::dup2(2, 1);
  ::signal(SIGPIPE, SIG_IGN);  // as the launcher's start does

  test::TempDir root;
  const auto runtime_dir = root.path() / "run";
  std::filesystem::create_directories(runtime_dir);
  ::chmod(runtime_dir.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root.path() / "home").c_str(), 1);
  ::unsetenv("TARNELL_TEST_XVFB_DISPLAY");  // a display of another network namespace may not be reachable
  if (auto display = test::ensure_display(); !display.empty()) give_up(display);
  zep::test::SoundServer sound;
  if (!sound.error().empty()) give_up(sound.error());
  test::TestCa::trust();

  // The stream host as the launcher finds it: its error output kept beside the run, the same
  // process (exec) so that its id, exit code and stop socket stay its own.
  const auto launcher_folder = root.path() / "launcher";
  const auto host_log = root.path() / "host-errors.txt";
  std::filesystem::create_directories(launcher_folder / "Stream");
  // The paths reach the wrapper through the environment the launcher passes on, unquoted.
  ::setenv("STREAM_RIG_HOST", argv[1], 1);
  ::setenv("STREAM_RIG_HOST_ERRORS", host_log.c_str(), 1);
  {
    std::ofstream wrapper(launcher_folder / "Stream/zep-stream-host");
    wrapper << "#!/bin/sh\nexec \"$STREAM_RIG_HOST\" 2>>\"$STREAM_RIG_HOST_ERRORS\"\n";
  }
  std::filesystem::permissions(launcher_folder / "Stream/zep-stream-host", std::filesystem::perms::owner_all);
  const auto game_folder = root.path() / "game";
  std::filesystem::create_directories(game_folder / "system");
  const char* wine_game = std::getenv("STREAM_RIG_WINE_GAME");
  const bool wine = wine_game != nullptr && *wine_game != '\0';
  const std::string game_name = wine ? "system/L2.exe" : "system/game";
  std::filesystem::copy_file(wine ? wine_game : argv[2], game_folder / game_name);
  // The runtime that the launcher is configured with: Debian's Wine through a link.
  const auto prefix = root.path() / "wine/prefix";
  std::vector<std::string> wine_environment = platform::current_environment();
  if (wine) {
    // The launcher takes no link on the way to its loader, so the loader is a copy; the loader
    // finds Wine's modules and data by their places relative to its own folder.
    std::filesystem::create_directories(launcher_folder / "runtime/lib/wine");
    std::filesystem::create_directories(launcher_folder / "runtime/share");
    std::filesystem::copy_file(kWineLoader, launcher_folder / "runtime/lib/wine/wine64");
    std::filesystem::create_symlink("/usr/lib/x86_64-linux-gnu", launcher_folder / "runtime/lib/x86_64-linux-gnu");
    std::filesystem::create_symlink("/usr/share/wine", launcher_folder / "runtime/share/wine");
    std::filesystem::create_directories(prefix);
    std::ofstream(root.path() / "wine/wineserver") << "#!/bin/sh\nexec /usr/lib/wine/wineserver64 -p0 \"$@\"\n";
    std::filesystem::permissions(root.path() / "wine/wineserver", std::filesystem::perms::owner_all);
    for (std::string variable :
         {"WINEPREFIX=" + prefix.string(), std::string("WINEDEBUG=-all"), std::string("LANG=C.UTF-8"),
          "WINESERVER=" + (root.path() / "wine/wineserver").string()})
      wine_environment.push_back(variable);
    if (!run_wine(wine_environment, {"wineboot", "--init"})) give_up("Wine cannot make its prefix");
  }

  test::CoordinatorDouble coordinator;
  test::HttpDouble account{test::HttpDouble::Options{.tls = true}};
  account.route("POST", "/launcher/streampermit", [](const RecordedRequest&) {
    return Response::json(200, json{{"permit", "0a1B.ff"}}.dump());
  });

  Launcher launcher;
  launcher.host = test::desk_test_host(root.path() / "data", /*demo=*/false);
  context::Host& host = launcher.host;
  host.launcher_folder = launcher_folder;
  host.config.streamUrl = coordinator.url();
  host.config.streamHostExecutable = "Stream/zep-stream-host";
  host.config.accountUrl = account.base_url() + "/";
  host.config.gameExecutable = game_name;
  if (wine) host.config.wineExecutable = "runtime/lib/wine/wine64";
  host.config.routingServer = 7;
  host.state->with([&](context::LauncherState& s) {
    s.settings.gameFolder = game_folder.string();
    s.settings.gameAccount = "hero1";
    s.game_accounts = {"hero1"};
  });
  test::hooks_of(host).on.page_desk = [&](const platform::App&) { return launcher.desk.desk(); };

  // Pairing: registration, the code read by the phone, its proof and the player's approval.
  if (!account::store_master_session(host.services->session_slot, host.data_folder, host.config.accountUrl,
                                     kMasterSession))
    give_up("the master session cannot be stored");
  json paired = launcher.command({{"command", "streamPair"}});
  if (!paired["invitation"].is_object()) give_up("no invitation: " + paired.dump());
  auto pairing = test::PhoneDouble::read_link(test::pairing_link(coordinator.url(), paired["invitation"]));
  coordinator.add_pending(kPhoneId, pairing.binding, pairing.proof());
  (void)launcher.command({{"command", "streamRefresh"}});
  json approved = launcher.command({{"command", "streamApprove"}, {"device", kPhoneId}});
  if (approved["devices"].size() != 1) give_up("the phone was not approved: " + approved.dump());

  zep::test::Phone phone;
  phone.device_id = kPhoneId;
  phone.key_hex = pairing.expected_key();
  HostRoutes routes(coordinator.server(), coordinator.host_id, phone);

  // The game, known to the launcher as a game it started: its process and its stream token.
  const auto input_file = root.path() / "game-input.txt", size_file = root.path() / "game-size.txt";
  const auto stop_file = root.path() / "game-stop";
  platform::ProcessRequest game_spec;
  if (wine) {
    game_spec.program = launcher_folder / "runtime/lib/wine/wine64";
    game_spec.arguments = {(game_folder / game_name).string()};
    game_spec.environment = wine_environment;
    for (std::string variable :
         {std::string("WINE_GAME_WINDOW=Tarnell Wine Game"), "WINE_GAME_SIZE=" + std::string(argv[3]) + "x" + argv[4],
          std::string("WINE_GAME_TONE=1"), "WINE_GAME_INPUT_OUT=" + windows_path(input_file),
          "WINE_GAME_SIZE_FILE=" + windows_path(size_file), "WINE_GAME_WAIT_FILE=" + windows_path(stop_file),
          "ZEP_STREAM_TOKEN=" + kStreamToken})
      game_spec.environment.push_back(variable);
    game_spec.stdin_mode = platform::StreamMode::null;
  } else {
    game_spec.program = game_folder / game_name;
    game_spec.arguments = {argv[3], argv[4]};
    game_spec.environment = platform::current_environment();
    game_spec.stdin_mode = platform::StreamMode::pipe;
    game_spec.stdout_mode = platform::StreamMode::pipe;
  }
  auto started = platform::spawn_process(game_spec);
  if (!started) give_up("the game cannot be started: " + started.error().full_text());
  platform::ChildProcess game = std::move(*started);
  if (!wine && !game.stdin_pipe().write_all(kStreamToken + "\n")) give_up("the game took no token");
  const auto game_pid = static_cast<std::uint32_t>(game.pid());
  std::atomic<bool> game_ended{false};
  std::thread game_output([&] {
    if (wine) {
      // The Windows game's lines: "input <op> <a> <b>" for each request that it received.
      std::size_t seen = 0;
      while (!game_ended) {
        const std::string text = read_text(input_file);
        for (auto end = text.find('\n', seen); end != std::string::npos; end = text.find('\n', seen)) {
          std::istringstream line(text.substr(seen, end - seen));
          seen = end + 1;
          std::string word;
          long op = 0, a = 0, b = 0;
          if (line >> word >> op >> a >> b && word == "input")
            emit({{"event", "input"}, {"record", {{"op", op}, {"a", a}, {"b", b}}}});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return;
    }
    std::string pending;
    char buffer[512];
    for (;;) {
      auto n = game.stdout_pipe().read(buffer);
      if (!n || *n == 0) break;
      pending.append(buffer, *n);
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (line == "ready")
          emit({{"event", "game"}, {"pid", game_pid}});
        else
          emit({{"event", "input"}, {"record", json::parse(line, nullptr, false)}});
      }
    }
  });
  host.state->with([&](context::LauncherState& s) {
    s.running_games["hero1"] = game_pid;
    s.running = true;
  });
  host.services->stream_tokens.with([&](std::map<std::uint32_t, std::string>& t) { t[game_pid] = kStreamToken; });

  // The game's window is found once it is mapped; then the page starts streaming.
  json state;
  for (int attempt = 0; attempt < (wine ? 1200 : 200); ++attempt) {
    state = launcher.command({{"command", "streamRefresh"}});
    if (!state["windows"].empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (state["windows"].empty()) give_up("the game's window was not found: " + state.dump());
  routes.request_session();
  state = launcher.command({{"command", "streamEnable"}});
  if (!state["error"].is_null() || !host.services->stream_host) give_up("streamEnable failed: " + state.dump());
  auto host_process = host.services->stream_host;
  const int host_pid = host_process->child.pid();
  emit({{"event", "enabled"},
        {"hostPid", host_pid},
        {"mediaReady", state["mediaReady"]},
        {"activePid", state["activePid"]},
        {"gamePid", game_pid}});

  for (std::string line; std::getline(std::cin, line);) {
    json message = json::parse(line, nullptr, false);
    const std::string cmd = message.is_object() ? message.value("cmd", "") : "";
    if (cmd == "answer" || cmd == "ice") {
      if (!routes.add_phone_signal(cmd, message.value("data", ""))) give_up("a phone signal before the offer");
    } else if (cmd == "size") {
      const std::string request =
          "size " + std::to_string(message.value("width", 0)) + " " + std::to_string(message.value("height", 0)) + "\n";
      if (wine) {
        std::ofstream(root.path() / "game-size.new") << request.substr(5);
        std::filesystem::rename(root.path() / "game-size.new", size_file);
      } else if (!game.stdin_pipe().write_all(request)) {
        give_up("the game took no size request");
      }
    } else if (cmd == "stop") {
      state = launcher.command({{"command", "streamDisable"}});
      auto status = host_process->child.try_wait();
      json ended = nullptr;
      if (status && status->has_value()) ended = {{"code", (*status)->code}, {"signal", (*status)->signal}};
      emit({{"event", "stopped"},
            {"exit", ended},
            {"error", state["error"]},
            {"mediaReady", state["mediaReady"]},
            {"lastRuntime", routes.last_runtime()},
            {"hostErrors", read_text(host_log)},
            {"stopSocket", std::filesystem::exists(session::stream_stop_socket_path(host_pid))}});
    }
  }

  // The end of the run: a host the phone did not stop is stopped as the launcher stops it, then
  // the game ends with its tone, and the sound server after it.
  const auto running = descendants();
  if (auto status = host_process->child.try_wait(); status && !status->has_value())
    (void)launcher.command({{"command", "streamDisable"}});
  if (wine)
    std::ofstream(stop_file) << "";
  else
    game.stdin_pipe().close();
  auto game_end = game.wait();
  game_ended = true;
  game_output.join();
  // Wine's server ends with the prefix's last Wine process.
  bool server_left = wine;
  for (int i = 0; i < 100 && server_left; ++i) {
    server_left = wine_server_running(prefix);
    if (server_left) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  emit({{"event", "done"},
        {"started", running},
        {"gameExit", game_end ? game_end->code : -1},
        {"hostErrors", read_text(host_log)},
        {"wineServerLeft", server_left}});
  return 0;
}
