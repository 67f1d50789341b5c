/*
 * Checks two helpers: LoginAddress, which builds an https address from a host name, port and login
 * path, and ReadCertificateNames, which lists the names a PEM certificate answers to. The second
 * reports failure through its return value and an error string, and clears the name list.
 */
#include "KMX_uCheckReport.h"

#include <gtest/gtest.h>

#include "TestPki.h"
#include "TempDir.h"

namespace kelvane {
namespace {

// An IPv6 literal such as ::1 has to be bracketed, or its colons would run into the colon before
// the port.
TEST(KMX_uCheckReport, LoginAddressNamesHostPortAndLoginPath) {
  const struct {
    const char* CommonName;
    std::uint16_t Port;
    const char* LoginPath;
    const char* Expected;
  } cases[] = {
      {"localhost", 8443, "Reboot_Here", "https://localhost:8443/Reboot_Here"},
      {"reboot.example.org", 443, "Vardex_Login", "https://reboot.example.org:443/Vardex_Login"},
      {"::1", 8443, "x", "https://[::1]:8443/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(LoginAddress(c.CommonName, c.Port, c.LoginPath), c.Expected);
}

TEST(KMX_uCheckReport, CertificateNamesAreTheCommonNameThenEachAltNameOnce) {
  testing::TempDir dir;
  const auto files = testing::WriteTestPki(
      dir.Path(), {.Subject = "/O=Example Ltd/CN=localhost",
                   .SubjectAltName = "DNS:localhost,DNS:reboot.example.org,IP:127.0.0.1,IP:::1,email:a@example.org"});
  std::vector<std::string> names;
  std::string error;
  ASSERT_TRUE(ReadCertificateNames(files.Certificate, names, error)) << error;
  // The email entry is dropped, IP entries get an "IP " prefix, the IPv6 address comes back
  // written out in full, and localhost, given both as the common name and as an alt name, appears
  // once.
  EXPECT_EQ(names, (std::vector<std::string>{"localhost", "reboot.example.org", "IP 127.0.0.1", "IP 0:0:0:0:0:0:0:1"}));

  // Neither a missing file nor a key is a certificate.
  for (const std::string& file : {dir.Path() + "missing.pem", files.Key}) {
    // names still holds four entries from the call above, so the empty check below shows that a
    // failed read clears the list rather than leaving it as it was.
    EXPECT_FALSE(ReadCertificateNames(file, names, error)) << file;
    EXPECT_EQ(error, "cannot read " + file);
    EXPECT_TRUE(names.empty());
  }
}

}  // namespace
}  // namespace kelvane
