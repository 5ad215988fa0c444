#pragma once
// Tables for checks over every path of a release (up to 200,000 of them): the lower-cased keys of
// a list of paths in one buffer, and an open-addressing table from text keys to small values.
// Neither allocates per path; keys are views that the caller keeps alive.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnell::release {

// The release_path_key of every path of a list, side by side in one buffer.
class PathKeys {
 public:
  explicit PathKeys(std::span<const std::string_view> paths);

  std::string_view key(std::size_t i) const { return {buffer_.data() + spans_[i].first, spans_[i].second}; }
  // The path is ASCII: its key's prefixes are the keys of its prefixes.
  bool ascii(std::size_t i) const { return ascii_[i]; }

 private:
  std::string buffer_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;
  std::vector<bool> ascii_;
};

template <class Value>
class TextTable {
 public:
  explicit TextTable(std::size_t expected) {
    std::size_t capacity = 16;
    while (capacity < expected * 2) capacity <<= 1;
    slots_.assign(capacity, kEmpty);
    entries_.reserve(expected);
  }

  // The value under `key`, and whether it was added now (as `value`). The pointer stays valid
  // until the next insertion.
  std::pair<Value*, bool> try_emplace(std::string_view key, const Value& value) {
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    const std::size_t hash = std::hash<std::string_view>{}(key);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const std::uint32_t slot = slots_[i];
      if (slot == kEmpty) {
        slots_[i] = static_cast<std::uint32_t>(entries_.size());
        entries_.push_back({key, hash, value});
        return {&entries_.back().value, true};
      }
      Entry& e = entries_[slot];
      if (e.hash == hash && e.key == key) return {&e.value, false};
    }
  }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  struct Entry {
    std::string_view key;
    std::size_t hash;
    Value value;
  };

  void grow() {
    std::vector<std::uint32_t> slots(slots_.size() * 2, kEmpty);
    const std::size_t mask = slots.size() - 1;
    for (std::uint32_t n = 0; n < entries_.size(); ++n) {
      std::size_t i = entries_[n].hash & mask;
      while (slots[i] != kEmpty) i = (i + 1) & mask;
      slots[i] = n;
    }
    slots_ = std::move(slots);
  }

  std::vector<std::uint32_t> slots_;
  std::vector<Entry> entries_;
};

}  // namespace tarnell::release
