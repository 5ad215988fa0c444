#include "client/updater_inspection.hpp"

#include <unordered_set>
#include <utility>

#include "client/updater_index.hpp"
#include "client/updater_inspection_files.hpp"
#include "client/updater_journals.hpp"
#include "client/updater_lock.hpp"
#include "client/updater_repair_marks.hpp"
#include "client/updater_service.hpp"
#include "client/updater_transaction.hpp"
#include "core/paths.hpp"
#include "release/release_manifest_validation.hpp"
#include "support/ascii.hpp"

namespace tarnell::client {
namespace {

const core::LaunchVerification kNoLaunchVerification{};

// The lock, and whether the inspection may write. A read-only inspection shares the lock
// and refuses to work over an unfinished replacement; a writing one holds it alone and first
// completes or undoes such a replacement. A check before a game start that finds the folder
// held makes do with the shared lock and writes nothing.
struct HeldLock {
  UpdateLock lock;
  bool writing = false;
};

Result<HeldLock> lock_for_inspection(const InspectionRequest& request) {
  auto shared = [&]() -> Result<HeldLock> {
    auto lock = TARNELL_TRY(lock_client_update_shared(request.client_folder));
    if (TARNELL_TRY(transaction_journal_exists(lock.service()))) return fail("Предыдущая транзакция не восстановлена");
    return HeldLock{std::move(lock), false};
  };
  if (request.mode == InspectionMode::read_only || request.release.stale) return shared();
  auto exclusive = lock_client_update_exclusive(request.client_folder);
  if (!exclusive) {
    if (request.launch) return shared();
    return fail(Error::wrap("Не удалось заблокировать папку клиента для обновления", std::move(exclusive).error()));
  }
  if (auto recovered = recover_client_transaction(request.client_folder, request.launcher_folder, exclusive->client(),
                                                  exclusive->service());
      !recovered)
    return fail(Error::wrap("Не удалось восстановить незавершённое обновление", std::move(recovered).error()));
  return HeldLock{std::move(*exclusive), true};
}

// The index entries of release paths take the release's language bits; an entry of a
// packet block that the release no longer names, in an index that never recorded a language, is
// marked as of an unknown language (so it is never removed as stale). True when anything changed.
bool reconcile_index(ClientIndex& index, const release::Manifest& manifest,
                     const std::unordered_map<std::string, std::uint64_t>& release_masks) {
  bool changed = false;
  const bool mark_unknown = manifest.localization.has_value() && !index.language.has_value();
  for (auto& [path, entry] : index.files) {
    auto found = release_masks.find(release::release_path_key(path));
    if (found != release_masks.end()) {
      changed |= entry.languageMask != found->second || entry.unknownLanguage;
      entry.languageMask = found->second;
      entry.unknownLanguage = false;
    } else if (mark_unknown && release::release_path_key(path).find("/client.assets.blocks/") != std::string::npos) {
      changed |= !entry.unknownLanguage;
      entry.unknownLanguage = true;
    }
  }
  return changed;
}

bool holds_bit(std::uint64_t mask, std::uint8_t bit) { return bit < 64 && ((mask >> bit) & 1) != 0; }

}  // namespace

Result<UpdatePlan> inspect_client_folder(InspectionRequest request) {
  const auto& root = request.client_folder;
  const auto& launcher = request.launcher_folder;
  const release::Manifest& manifest = request.release.manifest;
  TARNELL_TRY(core::require_absolute_folder(root));
  TARNELL_TRY(check_service_folder_apart_from_launcher(root, launcher));

  auto held = TARNELL_TRY(lock_for_inspection(request));
  const bool writing = held.writing;
  const core::FileHandle& client = held.lock.client();
  const core::FileHandle& service = held.lock.service();

  {
    std::vector<std::string> paths;
    paths.reserve(manifest.files.size());
    for (const auto& file : manifest.files) paths.push_back(file.path);
    TARNELL_TRY(core::check_update_target(root, paths, launcher));
  }

  ClientIndex index = TARNELL_TRY(read_client_index(service));
  const std::optional<std::uint8_t> language = release::optional_language_bit(manifest, request.language);
  const bool journal_absent = !TARNELL_TRY(read_service_file(service, kDownloadJournalFile)).has_value();
  const bool current =
      index.language == language && index.version && *index.version == manifest.version && journal_absent;
  if (!current && request.release.stale)
    return fail("Срок публикации клиента истёк; для установки или обновления нужен свежий выпуск");
  if (request.launch && !ascii_iequals(request.launch->loader_path, manifest.gameExecutable))
    return fail("Загрузчик отличается от подписанного выпуска");

  // A current index excuses the files that need not always be verified, unless the check is to
  // look at every file: a full verification never accepts a file through the index.
  const bool excused = current && !request.full_verification && !request.every_file;

  const core::LaunchVerification& verification = request.launch ? request.launch->settings : kNoLaunchVerification;
  const bool quick = current && !request.offline_release && verification.enabled;
  HandedOver handed;
  if (quick) handed = collect_handed_over_paths(manifest, verification);

  // Which files are looked at.
  const FileClassContext classes{manifest.gameExecutable, packet_container_of(manifest), verification};
  std::vector<std::uint8_t> selected_flags(manifest.files.size());
  std::vector<std::uint32_t> selected;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const auto& file = manifest.files[i];
    const bool skipped =
        is_windows_info_ini(file.path) || !release::belongs_to_language(file, language) ||
        (excused && !must_verify_file(classes, file.path)) ||
        (quick && (is_skippable_media(classes, file.path) || is_handed_over_packet_block(classes, file.path) ||
                   handed.paths.contains(ascii_lower(file.path))));
    if (skipped) continue;
    selected_flags[i] = 1;
    selected.push_back(static_cast<std::uint32_t>(i));
    total += file.size;
  }

  const std::string phase = quick ? "quickCheck" : "check";
  const auto files_total = static_cast<std::uint32_t>(selected.size());

  // The index against the release's paths.
  std::unordered_map<std::string, std::uint64_t> release_masks;
  release_masks.reserve(manifest.files.size());
  for (const auto& file : manifest.files)
    release_masks.emplace(release::release_path_key(file.path), file.languageMask);
  bool index_changed = reconcile_index(index, manifest, release_masks);

  UpdatePlan plan;
  plan.client_folder = root;
  plan.language = language;

  // Indexed files that the release no longer has, in the index's (byte) order. Taken
  // before the tree scan, which lets the update remove them where a release path needs the
  // place; the file checks below touch only release paths.
  for (const auto& [path, entry] : index.files) {
    if (release_masks.contains(release::release_path_key(path)) || is_windows_info_ini(path) ||
        (excused && !must_verify_file(classes, path)) || entry.unknownLanguage)
      continue;
    if (language && entry.languageMask != 0 && !holds_bit(entry.languageMask, *language)) continue;
    if (launcher && core::paths_overlap(root / path, *launcher)) continue;
    plan.removals.push_back(path);
  }
  TARNELL_TRY(core::check_update_target(root, plan.removals, launcher));

  if (writing) {
    std::unordered_set<std::string> removed;
    removed.reserve(plan.removals.size());
    for (const auto& path : plan.removals) removed.insert(release::release_path_key(path));
    const TreeScanContext tree{manifest.files, excused, selected_flags, &removed};
    if (auto scanned = inspect_client_tree(client, service, tree); !scanned)
      return fail(Error::wrap("Не удалось проверить структуру папок клиента", std::move(scanned).error()));
  }

  // Every selected file against the disk.
  std::unordered_map<std::string, IndexEntry> lookup;
  lookup.reserve(index.files.size());
  for (const auto& [path, entry] : index.files) lookup.emplace(release::release_path_key(path), entry);

  bool damaged_unvouched = false;
  std::vector<RepairMark> repair_marks;  // a read-only verification's, written apart
  {
    IndexFilesEditor editor(index.files);
    const FileCheckContext context{
        client,        service, manifest, lookup, classes, request.launch.has_value(), request.full_verification,
        request.cancel};
    std::uint64_t done = 0;
    auto apply = [&](std::size_t position, FileVerdict& verdict) -> Status {
      const std::uint32_t index_of_file = selected[position];
      const release::File& file = manifest.files[index_of_file];
      if (verdict.kind == FileVerdict::Kind::accepted) {
        std::uint64_t offset = 0;
        for (auto chunk : file.chunks) {
          const auto& block = manifest.chunks[chunk];
          plan.local_blocks[block.hash.str()].push_back({file.path, offset});
          offset += block.size;
        }
        const auto facts = release_file_facts(file, std::span<const release::Chunk>(manifest.chunks));
        index_changed |= editor.put(file.path, make_index_entry(facts, verdict.last_write));
      } else if (verdict.kind == FileVerdict::Kind::fetch) {
        plan.files_to_fetch.push_back(index_of_file);
        // A full verification that finds a file damaged takes back the index's word for it: an
        // update after it hashes the file even when its size and time are as recorded.
        if (request.full_verification) {
          if (auto known = lookup.find(release::release_path_key(file.path));
              known != lookup.end() && known->second.modified != kModifiedUnknown) {
            if (writing) {
              IndexEntry unvouched = known->second;
              unvouched.modified = kModifiedUnknown;
              damaged_unvouched |= editor.put(file.path, std::move(unvouched));
            } else {
              repair_marks.push_back(repair_mark(file.path, known->second));
            }
          }
        }
        for (auto& span : verdict.blocks) plan.local_blocks[std::move(span.sha256)].push_back({file.path, span.offset});
      }
      done += file.size;
      if (request.progress) {
        TransferProgress progress;
        progress.phase = phase;
        progress.done = done;
        progress.total = total;
        progress.file = file.path;
        progress.filesDone = static_cast<std::uint32_t>(position + 1);
        progress.filesTotal = files_total;
        progress.fileDone = file.size;
        progress.fileTotal = file.size;
        request.progress(progress);
      }
      return {};
    };
    TARNELL_TRY(check_selected_files(context, selected, apply));
  }

  // Good blocks in the staging files of an unfinished download.
  auto record_staged = [&](std::size_t, StagedBlocks& staged) -> Status {
    for (const auto& [chunk, offset] : staged.blocks)
      plan.local_blocks[manifest.chunks[chunk].hash.str()].push_back({staged.path, offset});
    return {};
  };
  TARNELL_TRY(scan_staging_files(client, service, manifest, plan.files_to_fetch, request.cancel, record_staged));

  // What the update will download and write.
  std::vector<bool> needed(manifest.chunks.size());
  for (auto index_of_file : plan.files_to_fetch) {
    const auto& file = manifest.files[index_of_file];
    plan.write_bytes += file.size;
    for (auto chunk : file.chunks) needed[chunk] = true;
  }
  for (std::size_t chunk = 0; chunk < needed.size(); ++chunk) {
    if (needed[chunk] && !plan.local_blocks.contains(manifest.chunks[chunk].hash.view()))
      plan.download_bytes += manifest.chunks[chunk].packed;
  }

  // A client that needs nothing is recorded as of this release.
  if (writing && plan.nothing_to_do()) {
    index_changed |= index.version != manifest.version || index.language != language;
    index.version = manifest.version;
    index.language = language;
    TARNELL_TRY(clear_download_journal(root, launcher, {}, client, service));
  }

  // A release that may only be used as it is.
  if (!plan.nothing_to_do()) {
    if (request.offline_release) return fail("Клиент требует обновления; дождитесь доступности сервиса обновлений");
    if (request.release.stale) return fail("Для восстановления клиента нужен свежий указатель выпуска");
  }

  if (writing && (index_changed || damaged_unvouched)) TARNELL_TRY(write_client_index(index, service));
  // A read-only verification writes nothing under its shared lock; its marks for the next update
  // are written apart, only when the lock can be had alone.
  if (!repair_marks.empty()) write_repair_marks(std::move(held.lock), repair_marks);

  if (quick) plan.required_integrity_digest = std::move(handed.digest);
  plan.release = std::move(request.release);
  return plan;
}

}  // namespace tarnell::client
