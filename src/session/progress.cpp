#include "session/progress.hpp"

#include <cmath>

#include "core/messages.hpp"
#include "session/context.hpp"

namespace tarnell::session {
namespace {

nlohmann::json number_or_null(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

template <class T>
nlohmann::json optional_or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace

std::uint64_t progress_percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  // Widened rather than saturated: a product clipped at the 64-bit limit would give 1 % for a
  // finished phase of more than 2^64 / 100 bytes.
  unsigned __int128 percent = static_cast<unsigned __int128>(done) * 100 / total;
  return percent > 100 ? 100 : static_cast<std::uint64_t>(percent);
}

nlohmann::json progress_message_json(const client::TransferProgress& p) {
  nlohmann::json data = nlohmann::json::object();
  data["phase"] = p.phase;
  data["done"] = p.done;
  data["total"] = p.total;
  data["speed"] = number_or_null(p.speed);
  data["eta"] = number_or_null(p.eta);
  data["file"] = optional_or_null(p.file);
  data["filesDone"] = p.filesDone;
  data["filesTotal"] = p.filesTotal;
  data["fileDone"] = p.fileDone;
  data["fileTotal"] = p.fileTotal;
  data["waitingForNetwork"] = p.waitingForNetwork;
  data["transferId"] = p.transferId;
  data["elapsedSeconds"] = number_or_null(p.elapsedSeconds);
  data["networkBytes"] = p.networkBytes;
  data["diskBytes"] = p.diskBytes;
  data["downloadDone"] = optional_or_null(p.downloadDone);
  data["downloadTotal"] = optional_or_null(p.downloadTotal);
  data["percent"] = progress_percent(p.done, p.total);
  data["filePercent"] = progress_percent(p.fileDone, p.fileTotal);
  return data;
}

bool ProgressState::emit(const client::TransferProgress& progress) {
  std::lock_guard lock(mutex_);
  auto now = outlets_.now();
  // A phase whose total is not known yet reports as often as a running one, so it is thinned
  // the same way; only its first record and a phase change always pass.
  bool unfinished = progress.total == 0 || progress.done < progress.total;
  if (unfinished && last_ && last_->phase == progress.phase && now >= last_->time &&
      std::chrono::duration_cast<std::chrono::milliseconds>(now - last_->time) < kProgressInterval)
    return false;
  if (last_) {
    last_->time = now;
    last_->phase.assign(progress.phase);
  } else {
    last_ = LastSent{now, progress.phase};
  }
  if (const auto& tray = outlets_.tray)
    session_hooks(tray->host).refresh_tray_progress(tray->app, tray->host, progress);
  nlohmann::json data;
  try {
    data = progress_message_json(progress);
  } catch (const std::exception&) {
    return false;  // the record cannot be written (for instance a phase that is not UTF-8)
  }
  outlets_.desk->send("progress", std::move(data));
  return true;
}

ProgressCallback make_progress_callback(ProgressOutlets outlets) {
  auto state = std::make_shared<ProgressState>(std::move(outlets));
  return [state](const client::TransferProgress& progress) { state->emit(progress); };
}

}  // namespace tarnell::session
