#include "support/secret.hpp"

#include <openssl/crypto.h>

namespace tarnell {

void wipe_memory(void* data, std::size_t size) {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

void wipe_secret(std::string& secret) {
  wipe_memory(secret.data(), secret.size());
  secret.clear();
}

}  // namespace tarnell
