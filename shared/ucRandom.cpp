#include "ucRandom.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace kelvane {

std::string RandomBytes(std::size_t count, const char* purpose) {
  std::string bytes(count, '\0');
  if (::RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error(std::string("No random bytes for ") + purpose + ".");
  }
  return bytes;
}

}  // namespace kelvane
