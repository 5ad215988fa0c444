#pragma once
// The stream host's client of the stream coordinator: one request at a time from the main
// thread, bearer-authenticated JSON over HTTPS (plain HTTP only to 127.0.0.1), never redirected.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zep {

class CoordinatorClient {
 public:
  // Bodies above this size are refused ("HTTP response too large").
  static constexpr std::size_t kMaxResponse = 262144;
  static constexpr long kTimeoutMs = 5000;

  // Checks the address; throws "Invalid service URL", "Unsafe service URL",
  // "HTTP initialization failed".
  explicit CoordinatorClient(const std::string& service);
  ~CoordinatorClient();
  CoordinatorClient(const CoordinatorClient&) = delete;
  CoordinatorClient& operator=(const CoordinatorClient&) = delete;

  // One request to `path` (absolute, from the address's root). Throws CoordinatorError for a
  // status outside 200..299 and for transport failures, std::runtime_error otherwise.
  nlohmann::json request(const std::string& method, const std::string& path, const std::string& token,
                         const std::optional<nlohmann::json>& body);

  bool secure() const { return secure_; }
  const std::string& origin() const { return origin_; }

 private:
  void* curl_ = nullptr;  // CURL*, reused so its connection stays open
  std::string origin_;    // scheme://host:port
  bool secure_ = false;
  std::string ca_file_;
};

}  // namespace zep
