#include "client/updater_repair_marks.hpp"

#include <unordered_map>
#include <utility>

#include "release/release_manifest_validation.hpp"

namespace tarnell::client {

RepairMark repair_mark(const std::string& path, const IndexEntry& recorded) {
  return RepairMark{path, recorded.size, recorded.modified, recorded.sha256};
}

void write_repair_marks(UpdateLock held, const std::vector<RepairMark>& marks) {
  if (marks.empty()) return;
  auto exclusive = exchange_for_exclusive(std::move(held));
  if (!exclusive) return;
  auto index = read_client_index(exclusive->service());
  if (!index) return;
  // The entries by the release's key of their paths, as the verification looked them up.
  std::unordered_map<std::string, IndexEntry> recorded;
  recorded.reserve(index->files.size());
  for (const auto& [path, entry] : index->files) recorded.emplace(release::release_path_key(path), entry);
  bool changed = false;
  {
    IndexFilesEditor editor(index->files);
    for (const RepairMark& mark : marks) {
      auto found = recorded.find(release::release_path_key(mark.path));
      if (found == recorded.end()) continue;
      IndexEntry entry = std::move(found->second);
      recorded.erase(found);
      // An update between the two locks may have written the file and its entry anew.
      if (entry.size != mark.size || entry.modified != mark.modified || entry.sha256 != mark.sha256 ||
          entry.modified == kModifiedUnknown)
        continue;
      entry.modified = kModifiedUnknown;
      changed |= editor.put(mark.path, std::move(entry));
    }
  }
  if (changed) (void)write_client_index(*index, exclusive->service());
}

}  // namespace tarnell::client
