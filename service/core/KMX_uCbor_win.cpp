#include "KMX_uCbor.h"

// The Windows build has no CBOR library yet: nothing is read, and the
// service keeps passkeys off (TPasskeyLogin::Load says why).

namespace kelvane {

bool CborAvailable() { return false; }

bool CborItemSize(std::string_view, std::size_t&) { return false; }

bool ReadAttestationObject(std::string_view, TAttestationObject&, std::string& error) {
  error = "this build reads no CBOR (libcbor)";
  return false;
}

bool ReadCoseKeyFields(std::string_view, TCoseKeyFields&) { return false; }

}  // namespace kelvane
