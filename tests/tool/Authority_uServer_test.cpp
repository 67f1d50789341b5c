/*
 * Tests the certificate authority's request handler by calling Answer directly, with no network in
 * between. The fixture makes a fresh test root in one temporary folder and gives the signer
 * another as its work folder. Requests are made with the openssl program through RunTool, and
 * signed results are checked with openssl too, so the verify, serial and extension checks depend
 * on the text openssl prints. Log lines are caught through OnLog.
 */
#include "Authority_uServer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "TempDir.h"
#include "ToolInstallation.h"
#include "ucPemCertificate.h"
#include "ucPipe.h"
#include "ucSubmissionText.h"
#include "ucURLEncoding.h"

namespace kelvane {
namespace {

using testing::TempDir;

// Gives the output with carriage returns removed, or "" when the command failed or its status was
// not success, so a later find on a failed run comes back npos.
std::string RunTool(const std::string& commandLine) {
  std::int32_t errorCode = 0;
  std::string output;
  const TProcessStatus status = RunConsoleCommand(commandLine, errorCode, output);
  // Windows' console programs end their lines with CRLF.
  std::erase(output, '\r');
  return errorCode == 0 && status.Succeeded() ? output : "";
}

class Authority : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::MakeTestRoot(Root.Path()));
    TSignerOptions options;
    options.RootCertificate = Root.Path() + "root.pem";
    options.RootKey = Root.Path() + "root.key";
    options.WorkFolder = Work.Path();
    Subject = std::make_unique<TAuthority>(TCertificateSigner(options), "/certreq");
  }

  // A request made by openssl with the given extra -addext arguments.
  std::string MakeRequest(const std::string& extensions) {
    // RunTool's result is not looked at here; the request is taken from the file openssl writes
    // beside the root files.
    RunTool("openssl req -new -config \"" + testing::WriteOpensslConfig(Root.Path()) +
            "\" -newkey rsa:2048 -nodes -keyout \"" + Root.Path() + "server.key\" -out \"" + Root.Path() +
            "server.req\" -subj /CN=reboot.example.com " + extensions);
    return testing::ReadFile(Root.Path() + "server.req");
  }

  TempDir Root;
  TempDir Work;
  std::unique_ptr<TAuthority> Subject;
};

TEST_F(Authority, SignsWithTheRootAndCopiesTheRequestedName) {
  const std::string request =
      MakeRequest("-addext subjectAltName=DNS:reboot.example.com -addext basicConstraints=critical,CA:TRUE");
  // Only a request whose text holds '+' exercises the encoding of plus signs, which form decoding
  // would otherwise turn into spaces.
  ASSERT_NE(request.find('+'), std::string::npos) << "base64 text with a plus sign makes the test meaningful";
  std::vector<std::string> log;
  Subject->OnLog = [&](const std::string& line) { log.push_back(line); };
  // The body is the form the tool posts: CertReq through EncodeRequestText and then URL encoding,
  // then the time and e-mail fields. The query after /certreq does not keep the target from
  // matching the route.
  const TAuthorityAnswer answer =
      Subject->Answer("POST", "/certreq?x=1", "CertReq=" + EncodeURLComponent(EncodeRequestText(request)) +
                                                    "&LocalNow=45356%2E5&LocalTimeZoneBias=0&UserEMail=a%40b",
                      "127.0.0.7");
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  EXPECT_EQ(answer.Body.find('\n'), std::string::npos);
  EXPECT_EQ(answer.Body.find('+'), std::string::npos);
  // The answer is a single line with no '+', starting with the header and the {*} that takes a
  // line end's place in this one-line form.
  EXPECT_EQ(answer.Body.rfind("-----BEGIN CERTIFICATE-----{*}", 0), 0u);

  const std::string certificate = DecodeCertificateText(answer.Body);
  testing::TempDir out;
  out.WriteFile("cert.pem", certificate);
  EXPECT_NE(RunTool("openssl verify -CAfile \"" + Root.Path() + "root.pem\" \"" + out.Path() + "cert.pem\"").find(": OK"),
            std::string::npos);
  const std::string text = RunTool("openssl x509 -in \"" + out.Path() + "cert.pem\" -noout -text -serial");
  // The log names whom the certificate is for and its serial, as openssl
  // prints it ("serial=...").
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("signed for 127.0.0.7: subject CN=reboot.example.com, serial ")) << log[0];
  // The serial is the last word of the log line; it must appear in openssl's output as
  // serial=<that> followed by a line end, so the log uses the form openssl prints.
  EXPECT_NE(text.find("serial=" + log[0].substr(log[0].rfind(' ') + 1) + "\n"), std::string::npos) << log[0];
  EXPECT_NE(text.find("DNS:reboot.example.com"), std::string::npos);
  // The request asked for basicConstraints=critical,CA:TRUE; the signer must write CA:FALSE
  // instead.
  EXPECT_NE(text.find("CA:FALSE"), std::string::npos) << "a request cannot make itself an authority";
  EXPECT_EQ(text.find("CA:TRUE"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(Work.Path())) << "nothing of a request stays behind";

  // The root follows the certificate, so the tool can save what the service
  // checks the certificate against.
  const std::vector<std::string> certificates = PemCertificates(certificate);
  // Exactly two blocks: the signed certificate first, then the root as read with line feeds.
  ASSERT_EQ(certificates.size(), 2u);
  EXPECT_EQ(certificates[1], testing::ReadPemWithLineFeeds(Root.Path() + "root.pem"));
}

TEST_F(Authority, RefusalsSayError) {
  // Each case fails at a different stage: the route (404), the method (405), no CertReq field
  // (400), text holding no PEM request (422), and a PEM request openssl cannot read (422).
  const struct {
    const char* Method;
    const char* Target;
    std::string Body;
    int Status;
  } cases[] = {
      {"POST", "/other", "CertReq=x", 404},
      {"GET", "/certreq", "", 405},
      {"POST", "/certreq", "UserEMail=a", 400},
      {"POST", "/certreq", "CertReq=not+a+request", 422},
      {"POST", "/certreq",
       "CertReq=" + EncodeURLComponent(EncodeRequestText("-----BEGIN CERTIFICATE REQUEST-----\nbroken\n"
                                                 "-----END CERTIFICATE REQUEST-----\n")),
       422},
  };
  std::vector<std::string> log;
  Subject->OnLog = [&](const std::string& line) { log.push_back(line); };
  for (const auto& test : cases) {
    const TAuthorityAnswer answer = Subject->Answer(test.Method, test.Target, test.Body, "127.0.0.7");
    EXPECT_EQ(answer.Status, test.Status) << test.Target << " " << test.Body;
    EXPECT_EQ(answer.Body.rfind("error: ", 0), 0u) << answer.Body;
    EXPECT_EQ(answer.Body.find("BEGIN CERTIFICATE-----"), std::string::npos);
  }
  // Requests that reached the signer are logged with the reason.
  ASSERT_EQ(log.size(), 2u);
  // Only the two 422 cases reach the signer, hence two lines; route, method and field errors are
  // answered without a log line.
  EXPECT_EQ(log[0], "refused for 127.0.0.7: the request holds no PEM certificate request");
  EXPECT_TRUE(log[1].starts_with("refused for 127.0.0.7: openssl could not sign the request:")) << log[1];
}

}  // namespace
}  // namespace kelvane
