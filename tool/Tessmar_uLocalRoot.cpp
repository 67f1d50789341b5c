/*
 * Builds what the tool needs to make its own root with the openssl program. It supplies the key
 * and certificate paths under an installation folder and a configuration text. It also builds the
 * argument string that uses both, and the note that tells the administrator which root to trust
 * and which fingerprint to compare. Paths are wrapped in double quotes, and the common name is cut
 * down to subject-safe characters before it joins the -subj value.
 */
#include "Tessmar_uLocalRoot.h"

#include <cctype>

#include "ucPaths.h"

namespace kelvane {
namespace {

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

// The name as it may stand in the root's subject on a command line: letters,
// digits, dots and hyphens (a host name or an address).
std::string SubjectSafe(const std::string& name) {
  std::string safe;
  for (char c : name) {
    // Everything else is dropped, including "/" and "=", which would start a new field in
    // openssl's -subj value: "srv_01.lan/x" becomes "srv01.lanx". A name with no allowed character
    // leaves nothing after the fixed prefix of the common name.
    if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-') safe += c;
  }
  return safe;
}

}  // namespace

TLocalRootFiles LocalRootFiles(const std::string& folder) {
  return {ResolvePath(folder + "Cert/LocalRootkey.pem"), ResolvePath(folder + "Cert/LocalRootcert.pem")};
}

std::string LocalRootConfiguration() {
  const char* const lines[] = {
      "[ req ]",
      "distinguished_name = root_name",
      "x509_extensions = root_extensions",
      "prompt = no",
      "",
      // The subject comes from the command line.
      "[ root_name ]",
      "",
      "[ root_extensions ]",
      "subjectKeyIdentifier = hash",
      "authorityKeyIdentifier = keyid:always",
      "basicConstraints = critical,CA:TRUE,pathlen:0",
      "keyUsage = critical,keyCertSign,cRLSign",
  };
  std::string text;
  // Every line, the empty ones included, gets "\r\n" on any platform, so the text is the same
  // wherever the tool runs.
  for (const char* line : lines) text += std::string(line) + "\r\n";
  return text;
}

std::string OpensslLocalRootArguments(const TLocalRootFiles& files, const std::string& commonName,
                                      const std::string& configPath) {
  return "req -x509 -config " + Quoted(configPath) + " -newkey rsa:3072 -nodes -sha256 -days 3650 -keyout " +
         Quoted(files.Key) + " -out " + Quoted(files.Certificate) + " -subj " +
         Quoted("/O=Vardex/CN=Vardex local root for " + SubjectSafe(commonName));
}

std::string LocalRootTrustNote(const std::string& rootPath, const std::string& fingerprint) {
  return "The certificate was issued by a root of this server's own:\r\n\r\n" + rootPath +
         "\r\nSHA-256 fingerprint " + fingerprint +
         "\r\n\r\nBrowsers warn about Vardex until they trust this root: copy the file to each computer you "
         "log in from and import it as a trusted root certificate authority in the browser (or the system), "
         "checking that it shows the fingerprint above. The root's key stays in the same folder; keep it there "
         "and private.\r\n";
}

}  // namespace kelvane
