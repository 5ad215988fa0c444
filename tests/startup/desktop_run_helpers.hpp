#pragma once
// The real launcher program run for the desktop tests: one running launcher with its standard
// error collected, and the saves of a file counted from the folder's change reports.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/process.hpp"

namespace tarnell::test {

using Deadline = std::chrono::steady_clock::time_point;

// One running launcher; killed at the end of the test when it is still running.
class Launcher {
 public:
  // The program of this build unless `program` names another copy.
  Launcher(std::vector<std::string> arguments, const std::map<std::string, std::string>& env,
           std::filesystem::path program = {});
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  bool ended();
  // The exit code once it ended before `deadline`; none otherwise (or when a signal ended it).
  std::optional<int> exit_code(Deadline deadline);
  std::string err();
  // Waits until standard error holds `text`; false when the deadline came first.
  bool wait_for_err(std::string_view text, Deadline deadline);

 private:
  platform::ChildProcess child_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string err_;
};

// Counts the saves of one file of a folder: each is a rename onto its name (or a write of it).
class SaveCounter {
 public:
  SaveCounter(const std::filesystem::path& folder, std::string name);
  ~SaveCounter();
  SaveCounter(const SaveCounter&) = delete;
  SaveCounter& operator=(const SaveCounter&) = delete;

  // The saves reported so far.
  int count();
  // Waits for the folder's reports until `count` saves have come; false when the deadline came
  // first.
  bool wait_for(int count, Deadline deadline);

 private:
  int fd_ = -1;
  std::string name_;
  int count_ = 0;
};

}  // namespace tarnell::test
