#pragma once
// A page desk that does what another desk does except the operations a test puts in its place:
// the test sees or changes those on their way, and the run's own desk does the rest.

#include <functional>
#include <memory>
#include <utility>

#include "context/page_desk.hpp"

namespace tarnell::test {

struct DeskOverrides {
  std::function<void(std::string_view type, nlohmann::json data)> send;
  std::function<void(const context::Host& host)> emit_state;
  std::function<Status(std::string_view address)> open_link;
};

class OverriddenDesk final : public context::DeskParts {
 public:
  OverriddenDesk(context::PageDesk inner, DeskOverrides overrides)
      : inner_(std::move(inner)), overrides_(std::move(overrides)) {}
  void send(std::string_view type, nlohmann::json data) const override {
    if (overrides_.send)
      overrides_.send(type, std::move(data));
    else
      inner_->send(type, std::move(data));
  }
  void emit_state(const context::Host& host) const override {
    if (overrides_.emit_state)
      overrides_.emit_state(host);
    else
      inner_->emit_state(host);
  }
  void emit_setup_info(const context::Host& host, const std::optional<std::string>& folder) const override {
    inner_->emit_setup_info(host, folder);
  }
  Status window(context::WindowAction action) const override { return inner_->window(action); }
  bool window_maximized() const override { return inner_->window_maximized(); }
  void save_window_settings() const override { inner_->save_window_settings(); }
  Status reload_page() const override { return inner_->reload_page(); }
  Task<Result<std::optional<std::filesystem::path>>> pick_folder(
      std::string title, std::optional<std::filesystem::path> start) const override {
    return inner_->pick_folder(std::move(title), std::move(start));
  }
  Status open_link(std::string_view address) const override {
    return overrides_.open_link ? overrides_.open_link(address) : inner_->open_link(address);
  }
  Status open_folder(const std::filesystem::path& folder) const override { return inner_->open_folder(folder); }
  Status restart() const override { return inner_->restart(); }
  Task<Status> refresh_content(const context::Host& host) const override { return inner_->refresh_content(host); }

 private:
  context::PageDesk inner_;
  DeskOverrides overrides_;
};

// `inner` with the operations of `overrides` that are set in place of its own.
inline context::PageDesk override_desk(context::PageDesk inner, DeskOverrides overrides) {
  return context::PageDesk(std::make_shared<OverriddenDesk>(std::move(inner), std::move(overrides)));
}

}  // namespace tarnell::test
