// A login's authenticator data and client data as a browser posts them. The
// first two bytes give the length of the authenticator data; the rest is the
// client data. Both go through the whole check against a fixed key, so the
// parsers and the refusals run on whatever the input holds.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "KMX_uWebAuthn.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t split = std::min<std::size_t>(size - 2, static_cast<std::size_t>(data[0] << 8 | data[1]));
  const std::string authData(reinterpret_cast<const char*>(data + 2), split);
  const std::string clientData(reinterpret_cast<const char*>(data + 2 + split), size - 2 - split);
  kelvane::TAuthenticatorData parsed;
  std::string error;
  kelvane::ParseAuthenticatorData(authData, parsed, error);
  std::uint32_t count = 0;
  const kelvane::TRelyingParty party{"localhost", "https://localhost"};
  kelvane::VerifyAssertion(clientData, authData, "signature", "", party, std::string(32, 'c'),
                           {"handle", "not a key", -7, 0}, count, error);
  return 0;
}
