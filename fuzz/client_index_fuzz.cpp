// Fuzz target of the client index: any bytes as the service folder's "state.json", read as the
// updater reads it; a non-empty index that was read is valid, and written back by the updater's
// own writer and read again it is equal.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/updater_index.hpp"
#include "core/paths_beneath.hpp"
#include "fuzz_support.hpp"

using namespace tarnell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& root = fuzz::scratch_folder();
  fuzz::write_file(root / "state.json", std::string_view(reinterpret_cast<const char*>(data), size));
  auto service = core::open_tree_root(root);
  fuzz::require(service.has_value(), "cannot open the scratch folder");
  auto index = client::read_client_index(*service);
  if (!index || *index == client::ClientIndex{}) return 0;
  fuzz::require(client::validate_client_index(*index).has_value(), "the reader kept an invalid index");
  fuzz::require(client::write_client_index(*index, *service).has_value(), "a valid index does not write");
  auto again = client::read_client_index(*service);
  fuzz::require(again && *again == *index, "written index read back different");
  fuzz::require(client::serialize_client_index(*again) == client::serialize_client_index(*index),
                "written index serialises differently");
  return 0;
}
