// Fuzz target of a page message as the shell takes it: the JSON text of the page's call read as
// the shell reads it, the admission of the command (window, compact size), its name, and the
// link resolution of the default configuration for an `open` command's target.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/model_config.hpp"
#include "core/messages.hpp"
#include "session/router.hpp"
#include "session/router_commands.hpp"
#include "startup/page_commands.hpp"

using namespace tarnell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const core::Config config = *core::parse_default_config();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json message = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) return 0;
  if (!startup::admit_page_command("main", message)) return 0;
  (void)startup::compact_page_command(message);
  const std::string name = session::page_command_name(message);
  (void)session::find_page_command(name);
  const std::string target = core::text_member(message, "target");
  if (auto link = session::resolve_link(config, target); link && link->theme)
    (void)session::with_theme_query(link->address, core::text_member(message, "theme"));
  (void)core::any_member(message, "value");
  return 0;
}
