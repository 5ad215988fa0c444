// Fuzz target of the updater's journals: "update.json" and "apply.json" as their strict readers
// take them; what is read and written back by the updater's writers reads again equal.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/updater_journals.hpp"
#include "fuzz_support.hpp"

using namespace tarnell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto journal = client::parse_journal(text)) {
    auto again = client::parse_journal(client::serialize_journal(journal->version, journal->files));
    fuzz::require(again && again->version == journal->version && again->files == journal->files && again->done.empty(),
                  "written download journal read back different");
  }
  if (auto transaction = client::parse_transaction(text)) {
    auto again = client::parse_transaction(client::serialize_transaction(*transaction));
    fuzz::require(again && *again == *transaction, "written transaction read back different");
  }
  return 0;
}
