#pragma once
// Page command entry: the host command "dispatch" through which the page reaches the host. Each
// call becomes one task on the async runtime; the task checks the calling window and the size of
// the command and then hands it to the session controller's body.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "support/error.hpp"

namespace tarnell::startup {

inline constexpr std::string_view kDispatchCommand = "dispatch";
inline constexpr std::size_t kMaxPageCommandBytes = 8192;
inline constexpr std::string_view kInvalidCommandText = "Недопустимая команда";
// The shell's own refusals of a malformed call.
inline constexpr std::string_view kMissingMessageText = "Вызов без сообщения";
inline constexpr std::string_view kNoContextText = "Контекст лаунчера недоступен";

// The command as compact JSON: no whitespace, UTF-8 with only the quotation mark, the backslash
// and control characters escaped.
std::string compact_page_command(const nlohmann::json& message);

// Refuses with "Недопустимая команда" unless the window is "main" and the compact command is at
// most 8,192 bytes.
Status admit_page_command(std::string_view window_label, const nlohmann::json& message);

// The body of one page command (the session controller's command router).
template <class HostT>
using PageCommandBody = std::function<asio::awaitable<Status>(platform::App app, std::string window_label, HostT host,
                                                              nlohmann::json message)>;

// The host-command handler to register with the shell. `HostT` is the launcher context, taken from
// the shell's managed state and copied into every task.
template <class HostT>
platform::CommandHandler make_dispatch_handler(asio::any_io_executor executor, PageCommandBody<HostT> body) {
  return [executor, body](const platform::App& app, platform::Invocation& call) -> bool {
    if (call.command() != kDispatchCommand) return false;
    auto inv = std::make_shared<platform::Invocation>(std::move(call));
    asio::co_spawn(
        executor,
        [app, inv, body]() -> asio::awaitable<void> {
          auto host = app.state<HostT>();
          if (!host) {
            inv->reject(std::string(kNoContextText));
            co_return;
          }
          nlohmann::json args = inv->take_args();
          if (!args.is_object() || !args.contains("message")) {
            inv->reject(std::string(kMissingMessageText));
            co_return;
          }
          nlohmann::json message = std::move(args["message"]);
          if (auto ok = admit_page_command(inv->window_label(), message); !ok) {
            inv->reject(ok.error().message);
            co_return;
          }
          Status st = co_await body(app, inv->window_label(), HostT(*host), std::move(message));
          if (st)
            inv->resolve();
          else
            inv->reject(st.error().message);
        },
        [inv](std::exception_ptr e) {
          if (e) inv->reject(std::string(kInvalidCommandText));
        });
    return true;
  };
}

}  // namespace tarnell::startup
