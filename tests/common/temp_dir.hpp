#pragma once
#include <filesystem>
#include <string>

namespace tarnell::test {

// A fresh folder under the system's temporary folder, removed with everything in it at the end
// of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

  // Writes `bytes` to path()/rel, creating the folders on the way.
  std::filesystem::path write(const std::string& rel, const std::string& bytes) const;
  std::string read(const std::string& rel) const;

 private:
  std::filesystem::path path_;
};

}  // namespace tarnell::test
