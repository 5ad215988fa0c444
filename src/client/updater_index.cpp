#include "client/updater_index.hpp"

#include <set>

#include "core/paths.hpp"
#include "support/hex.hpp"
#include "support/unicode.hpp"

namespace tarnell::client {
namespace {

constexpr std::uint64_t kMaxEntrySize = (std::uint64_t{1} << 63) - 1;

}  // namespace

Status validate_client_index(const ClientIndex& index) {
  if (index.format != 1 || index.files.size() > kMaxIndexFiles) return fail("Некорректный индекс");
  std::set<std::string> lowered;
  for (const auto& [path, entry] : index.files) {
    TARNELL_TRY(core::validate_relative_path(path));
    if (!lowered.insert(unicode_lower(path)).second || !is_lower_hex(entry.sha256, 64) || entry.size > kMaxEntrySize)
      return fail("Некорректная запись индекса");
  }
  return {};
}

Result<ClientIndex> read_client_index(const core::FileHandle& service) {
  auto bytes = TARNELL_TRY(read_service_file(service, kClientIndexFile));
  if (!bytes) return ClientIndex{};
  auto parsed = json::parse<ClientIndex>(*bytes);
  if (!parsed || !validate_client_index(*parsed)) return ClientIndex{};
  return std::move(*parsed);
}

Result<ClientIndex> open_client_index(const std::filesystem::path& client_root) {
  auto folder = TARNELL_TRY(open_client_service_folder(client_root, /*create=*/false));
  if (!folder) return ClientIndex{};
  return read_client_index(folder->service);
}

}  // namespace tarnell::client
