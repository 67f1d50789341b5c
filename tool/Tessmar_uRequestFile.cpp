/*
 * Builds the openssl request configuration from the settings fields, the arguments that make
 * openssl read it, and the judgement of openssl's printed output. The subject section holds only
 * non-blank fields. The v3_req section's subjectAltName comes from RequestSubjectAltName, which
 * uses IsIPv4Address to choose between IP: and DNS: entries. OpensslRequestArguments quotes each
 * path and puts the key passphrase into the arguments. CheckOpensslOutput turns the printed output
 * into either true or a message to show.
 */
#include "Tessmar_uRequestFile.h"

#include <utility>

#include "Tessmar_uProduct.h"
#include "Tessmar_uText.h"
#include "ucAsciiText.h"
#include "ucPlatformConventions.h"

namespace kelvane {
namespace {

// The key padded with spaces to 27 columns.
std::string Columns(const std::string& key) { return key + std::string(key.size() < 27 ? 27 - key.size() : 0, ' '); }

// The key followed by `count` tab characters; a count of zero gives the key alone.
std::string Tabs(const std::string& key, int count) { return key + std::string(static_cast<size_t>(count), '\t'); }

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

}  // namespace

bool IsIPv4Address(const std::string& text) {
  int parts = 0;
  size_t start = 0;
  while (true) {
    size_t end = text.find('.', start);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(start, end - start);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(part) > 255) {
      return false;
    }
    ++parts;
    // The loop stops only after the part that reaches the end of the text, so every part is
    // checked before the count; a fifth part fails the final test.
    if (end == text.size()) break;
    start = end + 1;
  }
  return parts == 4;
}

std::string RequestSubjectAltName(const TSettingsFields& fields) {
  std::string names = (IsIPv4Address(fields.CommonName) ? "IP:" : "DNS:") + fields.CommonName;
  if (IsIPv4Address(fields.IPNumber) && fields.IPNumber != fields.CommonName) names += ", IP:" + fields.IPNumber;
  return names;
}

std::string BuildRequestConfiguration(const TSettingsFields& fields) {
  // openssl 1.1 and later refuse a subject field with an empty value
  // ("string too short"), so a field left blank is left out.
  std::string subject;
  // The pairs point into `fields`, so they stay valid only during this call; their order is the
  // order of the subject lines.
  const std::pair<const char*, const std::string*> subjectFields[] = {
      {"C", &fields.Country},       {"ST", &fields.Province},   {"L", &fields.Locality},
      {"O", &fields.Organization},  {"OU", &fields.OrgSection}, {"CN", &fields.CommonName},
      {"emailAddress", &fields.EMail}};
  for (const auto& [key, value] : subjectFields) {
    // Columns pads each key to 27 columns, so every "= value" starts in the same column.
    if (!value->empty()) subject += Columns(key) + "= " + *value + "\r\n";
  }
  // `subject` already ends each of its lines with CRLF, so the CRLF added after it leaves a blank
  // line before [ req_attributes ]. With every subject field blank, that slot is a single blank
  // line.
  const std::string lines[] = {
      Tabs("HOME", 3) + "= .",
      "RANDFILE\t\t        = $HOME/.rnd",
      "",
      Tabs("oid_section", 2) + "= new_oids",
      "",
      "[ new_oids ]",
      "",
      "[ policy_match ]",
      Columns("policy") + "= policy_anything",
      "",
      "[ policy_anything ]",
      Tabs("countryName", 2) + "= optional",
      Tabs("stateOrProvinceName", 1) + "= optional",
      Tabs("localityName", 2) + "= optional",
      Tabs("organizationName", 2) + "= optional",
      Tabs("organizationalUnitName", 1) + "= optional",
      Tabs("commonName", 3) + "= supplied",
      Tabs("emailAddress", 2) + "= optional",
      "",
      "[ req ]",
      // 2048 bits: OpenSSL's default security level refuses smaller RSA keys
      // for TLS, and the service could never listen with one.
      Tabs("default_bits", 2) + "= 2048",
      "default_keyfile \t        = privkey.pem",
      "distinguished_name\t        = req_distinguished_name",
      Columns("prompt") + "= no",
      Tabs("attributes", 3) + "= req_attributes",
      Tabs("x509_extensions", 2) + "= v3_ca",
      Columns("string_mask") + "= nombstr",
      Columns("req_extensions") + "= v3_req",
      "",
      "[ req_distinguished_name ]",
      subject,
      "[ req_attributes ]",
      Tabs("challengePassword", 2) + "= marzipans",
      "",
      "[ usr_cert ]",
      "basicConstraints=CA:FALSE",
      "subjectKeyIdentifier=hash",
      "authorityKeyIdentifier=keyid,issuer:always",
      "",
      "[ v3_req ]",
      "basicConstraints = CA:FALSE",
      "keyUsage = nonRepudiation, digitalSignature, keyEncipherment",
      // Browsers ignore the common name and insist on a subject alternative
      // name; the authority copies it from the request into the certificate.
      "subjectAltName = " + RequestSubjectAltName(fields),
      "",
      "[ v3_ca ]",
      "subjectKeyIdentifier=hash",
      "authorityKeyIdentifier=keyid:always,issuer:always",
      "basicConstraints = CA:true",
      "",
      "[ crl_ext ]",
      "authorityKeyIdentifier=keyid:always,issuer:always",
  };
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

std::string OpensslRequestArguments(const std::string& configPath, const std::string& keyPath,
                                    const std::string& requestPath, const std::string& newKey) {
  // With paths a, b and c and no newKey, this gives: req -passout pass:<passphrase> -config "a"
  // -new -keyout "b" -out "c". A non-empty newKey inserts "-newkey" and its text before -keyout.
  return std::string("req -passout pass:") + KeyPassphrase + " -config " + Quoted(configPath) + " -new " +
         (newKey.empty() ? std::string() : "-newkey " + newKey + " ") + "-keyout " + Quoted(keyPath) + " -out " +
         Quoted(requestPath);
}

bool CheckOpensslOutput(const std::string& output, std::string& message) {
  // This case is checked first, so it gets its own message even when the output also contains
  // "error".
  if (ContainsIgnoringAsciiCase(output, "cannot execute the specified program")) {
    message = std::string(OpensslProgramName) +
              " could not run on this machine. Reinstalling the Microsoft Visual C++ 2008 Redistributables from \r\n" +
              product::OpensslRuntimeAddress + "\r\nis likely to help.";
    return false;
  }
  // Any "error" in any letter case counts as a failure, even inside a longer word; the message
  // quotes the output from that point to the end.
  const size_t position = FindIgnoringAsciiCase(output, "error");
  if (position != std::string::npos) {
    message = std::string("Sorry, ") + OpensslProgramName +
              " was unable to generate a request for you. The error message is:\r\n\r\n" +
              output.substr(position) + "\r\n" + "\r\n" + "If problems persist, please email " +
              product::CustomerServiceEMail + ".";
    return false;
  }
  return true;
}

}  // namespace kelvane
