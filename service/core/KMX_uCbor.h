#pragma once

// The CBOR the passkey checks read: the attestation object's map, the size
// of the items inside authenticator data, and the fields of a COSE key. Read
// with libcbor where the build has it (KMX_uCbor_posix.cpp). The Windows
// build has no CBOR library yet (KMX_uCbor_win.cpp): there every reading
// fails and the service keeps passkeys off.
//
// Only definite lengths are taken, no tags, and nesting of a few levels; a
// document larger than MaxCborSize is refused unread, and one whose heads
// declare more items than it has bytes before anything is allocated for it.

#include <cstddef>
#include <string>
#include <string_view>

#include "KMX_uWebAuthn.h"

namespace kelvane {

inline constexpr std::size_t MaxCborSize = 16 * 1024;

// Whether this build reads CBOR at all.
bool CborAvailable();

// The size of the one well-formed item at the start of `data`; false when
// there is none.
bool CborItemSize(std::string_view data, std::size_t& size);

// The map {fmt, authData, attStmt} with a "none" statement (empty) or a
// "packed" one (alg, sig, x5c).
bool ReadAttestationObject(std::string_view cbor, TAttestationObject& parsed, std::string& error);

// The fields of a COSE key map; a field that is absent or of another type
// stays at its default (0 or empty).
struct TCoseKeyFields {
  long long Type = 0;       // 1: kty
  long long Algorithm = 0;  // 3: alg
  long long Curve = 0;      // -1: crv (EC2, OKP)
  std::string X;            // -2 (EC2, OKP)
  std::string Y;            // -3 (EC2)
  std::string Modulus;      // -1 (RSA)
  std::string Exponent;     // -2 (RSA)
};

// False when `cose` is not one CBOR map.
bool ReadCoseKeyFields(std::string_view cose, TCoseKeyFields& fields);

}  // namespace kelvane
