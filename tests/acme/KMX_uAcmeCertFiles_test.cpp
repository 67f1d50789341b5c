// Completing an ACME chain to its root: a small PKI made here (a root, an
// intermediate, a server certificate and a cross-signed copy of the root),
// the roots looked up in a roots file and in a trust store of the test's own
// (SSL_CERT_DIR and SSL_CERT_FILE point into the test folder, never at the
// machine's store), and the completed issuers checked with the service's own
// signer check, the real openssl program.

#include "KMX_uAcmeCertFiles.h"

#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "AcmeTestServers.h"
#include "KMX_uAcmeKeys.h"
#include "KMX_uSSL.h"
#include "TempDir.h"

namespace kelvane {
namespace {

using ::testing::HasSubstr;

struct TTestCertificate {
  TPKey Key;
  std::string Pem;
};

// A certificate for `name` with a key of its own (or `key`), signed by
// `issuer` (itself when null), valid from an hour ago for `days`.
TTestCertificate Issue(const std::string& name, const TTestCertificate* issuer, bool authority, int days = 30,
                       EVP_PKEY* key = nullptr) {
  std::string error;
  TTestCertificate made;
  if (key != nullptr && ::EVP_PKEY_up_ref(key) == 1) {
    made.Key.reset(key);
  } else {
    made.Key = GenerateEcP256Key(error);
  }
  const TX509 certificate(::X509_new());
  const TX509 issuerCertificate = issuer ? CertificateFromPem(issuer->Pem, error) : nullptr;
  static long serial = 1;
  ::X509_set_version(certificate.get(), X509_VERSION_3);
  ::ASN1_INTEGER_set(::X509_get_serialNumber(certificate.get()), ++serial);
  ::X509_gmtime_adj(::X509_getm_notBefore(certificate.get()), -3600);
  ::X509_gmtime_adj(::X509_getm_notAfter(certificate.get()), days * 86400L);
  X509_NAME* subject = ::X509_get_subject_name(certificate.get());
  ::X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                               -1, 0);
  ::X509_set_issuer_name(certificate.get(),
                         issuer ? ::X509_get_subject_name(issuerCertificate.get()) : subject);
  ::X509_set_pubkey(certificate.get(), made.Key.get());
  X509V3_CTX context;
  X509* signer = issuer ? issuerCertificate.get() : certificate.get();
  X509V3_set_ctx(&context, signer, certificate.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] :
       {std::pair{NID_basic_constraints, authority ? "critical,CA:TRUE" : "CA:FALSE"},
        std::pair{NID_key_usage, authority ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature"}}) {
    X509_EXTENSION* extension = ::X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    ::X509_add_ext(certificate.get(), extension, -1);
    ::X509_EXTENSION_free(extension);
  }
  ::X509_sign(certificate.get(), issuer ? issuer->Key.get() : made.Key.get(), ::EVP_sha256());
  made.Pem = CertificateToPem(certificate.get());
  return made;
}

// Points the process's trust store at a folder and a file of the test's own,
// both empty at first, and puts the machine's settings back afterwards.
class AcmeCertFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Root = Issue("Test Root", nullptr, true);
    OldRoot = Issue("Old Root", nullptr, true);
    CrossSignedRoot = Issue("Test Root", &OldRoot, true, 30, Root.Key.get());
    Intermediate = Issue("Test Intermediate", &Root, true);
    ExpiredIntermediate = Issue("Test Intermediate", &Root, true, -1);
    Server = Issue("localhost", &Intermediate, false);
    ServerOfExpired = Issue("localhost", &ExpiredIntermediate, false);
  }
  // Freed before OpenSSL's own clean-up at exit.
  static void TearDownTestSuite() {
    for (TTestCertificate* c : {&Root, &OldRoot, &CrossSignedRoot, &Intermediate, &ExpiredIntermediate, &Server,
                                &ServerOfExpired})
      *c = {};
  }

  void SetUp() override {
    std::filesystem::create_directories(TrustFolder());
    FEnvironment.Set("SSL_CERT_DIR", TrustFolder());
    FEnvironment.Set("SSL_CERT_FILE", TrustFile());
    ASSERT_EQ(::symlink("/usr/bin/openssl", (FFolder.Path() + "openssl").c_str()), 0);
  }

  void ClearTrust() const {
    std::filesystem::remove_all(TrustFolder());
    std::filesystem::remove(TrustFile());
  }
  std::string TrustFolder() const { return FFolder.Path() + "trust/"; }
  std::string TrustFile() const { return FFolder.Path() + "trust.pem"; }

  // The service's signer check over the issuers and the server certificate.
  bool PassesSignerCheck(const std::string& issuers, const std::string& server) {
    FFolder.WriteFile("check/CAcert.pem", issuers);
    FFolder.WriteFile("check/WSScert.pem", server);
    TCertificateChecks checks([](std::string_view) {});
    return checks.CheckOpenSSLFolder(FFolder.Path()) &&
           checks.CheckSignRootServer("check/CAcert.pem", "check/WSScert.pem");
  }

  inline static TTestCertificate Root, OldRoot, CrossSignedRoot, Intermediate, ExpiredIntermediate, Server,
      ServerOfExpired;
  testing::TempDir FFolder;
  testing::TScopedEnvironment FEnvironment;
};

TEST_F(AcmeCertFilesTest, TheChainIsCompletedToItsRootFromTheRootsFileOrTheTrustStore) {
  enum class TWhere { Nowhere, RootsFile, TrustFolder, TrustFile };
  const struct {
    const char* Case;
    std::vector<std::string> Chain;
    TWhere RootIn;
    std::vector<std::string> Issuers;
    const char* Unrooted;
  } cases[] = {
      {"root in [ACME] CAFile", {Server.Pem, Intermediate.Pem}, TWhere::RootsFile, {Intermediate.Pem, Root.Pem}, ""},
      {"root in the trust folder", {Server.Pem, Intermediate.Pem}, TWhere::TrustFolder, {Intermediate.Pem, Root.Pem},
       ""},
      {"root in the trust file", {Server.Pem, Intermediate.Pem}, TWhere::TrustFile, {Intermediate.Pem, Root.Pem}, ""},
      {"chain with its root", {Server.Pem, Intermediate.Pem, Root.Pem}, TWhere::Nowhere, {Intermediate.Pem, Root.Pem},
       ""},
      // The trusted root itself, not the copy that points at a root nobody trusts.
      {"cross-signed root", {Server.Pem, Intermediate.Pem, CrossSignedRoot.Pem}, TWhere::TrustFolder,
       {Intermediate.Pem, Root.Pem}, ""},
      {"root nowhere", {Server.Pem, Intermediate.Pem}, TWhere::Nowhere, {Intermediate.Pem},
       "the chain ends at \"CN=Test Intermediate\", whose root is not trusted: trust the root \"CN=Test Root\""},
      {"expired intermediate", {ServerOfExpired.Pem, ExpiredIntermediate.Pem}, TWhere::TrustFile,
       {ExpiredIntermediate.Pem}, "certificate has expired at \"CN=Test Intermediate\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Case);
    ClearTrust();
    const std::string roots =
        FFolder.WriteFile("roots.pem", OldRoot.Pem + (c.RootIn == TWhere::RootsFile ? Root.Pem : ""));
    FFolder.WriteFile("root.pem", Root.Pem);
    if (c.RootIn == TWhere::TrustFolder) testing::AddToHashedFolder(TrustFolder(), FFolder.Path() + "root.pem");
    if (c.RootIn == TWhere::TrustFile) FFolder.WriteFile("trust.pem", OldRoot.Pem + Root.Pem);

    std::string issuers, unrooted, error;
    ASSERT_TRUE(IssuersWithRoot(c.Chain, roots, issuers, unrooted, error)) << error;
    std::string expected;
    for (const std::string& pem : c.Issuers) expected += pem;
    EXPECT_EQ(issuers, expected);
    if (*c.Unrooted == '\0') {
      EXPECT_EQ(unrooted, "");
      // The start check needs nothing beyond the file: the trust store is empty now.
      ClearTrust();
      EXPECT_TRUE(PassesSignerCheck(issuers, c.Chain.front()));
    } else {
      EXPECT_THAT(unrooted, HasSubstr(c.Unrooted));
    }
  }
  // The line tells where the trust store is.
  ClearTrust();
  std::string issuers, unrooted, error;
  ASSERT_TRUE(IssuersWithRoot({Server.Pem, Intermediate.Pem}, "", issuers, unrooted, error)) << error;
  EXPECT_THAT(unrooted, HasSubstr("system's trust store (" + TrustFolder() + " or " + TrustFile() + ")"));
  // A roots file named but not there is a fault of the settings, not a missing root.
  EXPECT_FALSE(IssuersWithRoot({Server.Pem, Intermediate.Pem}, FFolder.Path() + "none.pem", issuers, unrooted, error));
  EXPECT_THAT(error, HasSubstr("cannot read the roots " + FFolder.Path() + "none.pem"));
}

TEST_F(AcmeCertFilesTest, AnIssuersFileWrittenWithoutItsRootIsCompletedOnceTheRootIsTrusted) {
  const std::string certificate = FFolder.WriteFile("Cert/WSScert.pem", Server.Pem);
  const std::string issuers = FFolder.WriteFile("Cert/CAcert.pem", Intermediate.Pem);
  bool completed = true;
  std::string unrooted, error;
  EXPECT_FALSE(CompleteIssuersFile(certificate, issuers, "", completed, unrooted, error));
  EXPECT_FALSE(completed);
  EXPECT_THAT(unrooted, HasSubstr("trust the root \"CN=Test Root\""));
  EXPECT_EQ(testing::ReadFile(issuers), Intermediate.Pem);
  EXPECT_FALSE(PassesSignerCheck(testing::ReadFile(issuers), Server.Pem));

  FFolder.WriteFile("trust.pem", Root.Pem);
  ASSERT_TRUE(CompleteIssuersFile(certificate, issuers, "", completed, unrooted, error)) << error << unrooted;
  EXPECT_TRUE(completed);
  EXPECT_EQ(unrooted, "");
  EXPECT_EQ(testing::ReadFile(issuers), Intermediate.Pem + Root.Pem);

  // Complete already: the file stays as it is.
  ASSERT_TRUE(CompleteIssuersFile(certificate, issuers, "", completed, unrooted, error)) << error << unrooted;
  EXPECT_FALSE(completed);
}

}  // namespace
}  // namespace kelvane
