#pragma once

// A root certificate of the installation's own, for servers on an internal
// network that no public or organisational authority serves. The tool makes
// it once with the openssl program, keeps its key beside the server's files
// (readable by the owner only; it never leaves the machine) and issues the
// server's certificate from it. Browsers trust the server once the
// administrator has them trust this root.

#include <string>

namespace kelvane {

struct TLocalRootFiles {
  std::string Key;          // "Cert/LocalRootkey.pem", unencrypted, 0600
  std::string Certificate;  // "Cert/LocalRootcert.pem"
};

// The files below an installation folder that ends in a separator.
TLocalRootFiles LocalRootFiles(const std::string& folder);

// The openssl configuration the root is made with, lines ended by "\r\n".
// openssl's req reads a configuration on every run, and an openssl.exe that
// ships beside the tool has none of its own to fall back on; given one, the
// root's extensions are also the same whatever the system's openssl.cnf adds.
std::string LocalRootConfiguration();

// The openssl arguments after the program name that make a new root for the
// server `commonName` with the configuration at `configPath`: an RSA key of
// 3072 bits and a self-signed authority certificate valid for ten years that
// may sign server certificates only.
std::string OpensslLocalRootArguments(const TLocalRootFiles& files, const std::string& commonName,
                                      const std::string& configPath);

// The server's key when the root issues its certificate: ECDSA on the curve
// P-256 (openssl's -newkey argument). Every new TLS connection costs the
// server one signature with it, a fraction of what an RSA key costs; the
// root itself keeps its RSA key, which only signs certificates.
inline constexpr char LocalServerKeyType[] = "ec -pkeyopt ec_paramgen_curve:P-256";

// Days an issued server certificate is valid: under the 825 days that
// browsers accept for certificates of a root they were told to trust.
inline constexpr int LocalServerCertificateDays = 820;

// The note for the closing message and the readme: which file to trust in
// the browser and the fingerprint to compare. Lines end in "\r\n".
std::string LocalRootTrustNote(const std::string& rootPath, const std::string& fingerprint);

}  // namespace kelvane
