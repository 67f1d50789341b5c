#pragma once

// Turns an issued chain into the service's three certificate files: the
// private key "WSSkey.pem" (encrypted with the service's passphrase), the
// certificate "WSScert.pem" and the issuers "CAcert.pem", which must let
// `openssl verify -CAfile CAcert.pem WSScert.pem` succeed. Each file is
// replaced in one step and readable by its owner only.

#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

namespace kelvane {

inline constexpr char AcmeKeyFileName[] = "WSSkey.pem";
inline constexpr char AcmeCertificateFileName[] = "WSScert.pem";
inline constexpr char AcmeIssuersFileName[] = "CAcert.pem";

// The PEM certificates in `pem`, in order, each re-encoded. False when there
// is none or one cannot be read.
bool SplitPemChain(std::string_view pem, std::vector<std::string>& certificates, std::string& error);

// The issuers for CAcert.pem: the chain's certificates after the first and,
// when the last of them is not self-signed, the chain completed to a
// self-signed root, looked up among the certificates of `rootsFile` (PEM, may
// be empty) and in the system's trust store (OpenSSL's default file and
// hashed folder, which SSL_CERT_FILE and SSL_CERT_DIR move). The completed
// issuers are the path that verifies, so a cross-signed copy of a trusted
// root gives way to the root itself. Without such a root the issuers stay as
// the chain has them and `unrooted` tells in one line which root to trust;
// it is empty otherwise. False only when a certificate or `rootsFile` cannot
// be read.
bool IssuersWithRoot(const std::vector<std::string>& chain, std::string_view rootsFile, std::string& issuers,
                     std::string& unrooted, std::string& error);

// Writes the three files into `folder` (ending in a separator): the key
// first and the issuers last. Issuers without a root are written as they
// are: the certificate is good, and a root trusted later completes them
// (CompleteIssuersFile).
bool WriteCertificateFiles(std::string_view folder, EVP_PKEY* key, std::string_view passphrase,
                           std::string_view pemChain, std::string_view rootsFile, std::string& error);

// Completes an issuers file written earlier when its last certificate is not
// self-signed and a root for it is trusted by now; `completed` tells whether
// the file was rewritten. False with the line of IssuersWithRoot in
// `unrooted` when the root is still missing, or with `error` when a file
// cannot be read or written.
bool CompleteIssuersFile(const std::string& certificateFile, const std::string& issuersFile,
                         std::string_view rootsFile, bool& completed, std::string& unrooted, std::string& error);

}  // namespace kelvane
