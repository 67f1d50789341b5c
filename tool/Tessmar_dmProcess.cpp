/*
 * TdmProcess is the tool's data module. It loads and saves the settings in Vardex.cfg and, once
 * they are saved, sets up the service's certificate. For an ACME source it writes only the readme
 * and leaves the certificate to the service. For an authority, openssl makes a key and request,
 * the request is posted over HTTP, and the certificate and any root that came with it are saved.
 * For any other source, a root of this server is made once and signs the request locally. New key
 * files are made as a pending set beside the working pair. They are installed only after the
 * certificate matches the key and its root is checked, and they are removed on every way out.
 * SaveSettings must run first, since it sets the authority URL the later steps read.
 */
#include "Tessmar_dmProcess.h"

#include <filesystem>
#include <exception>
#include <system_error>

#include "Tessmar_uCertificateChain.h"
#include "Tessmar_uDateTime.h"
#include "Tessmar_uGlobal.h"
#include "Tessmar_uKeyPair.h"
#include "Tessmar_uLocalRoot.h"
#include "Tessmar_uLog.h"
#include "Tessmar_uProduct.h"
#include "Tessmar_uReadme.h"
#include "Tessmar_uRequestFile.h"
#include "Tessmar_uText.h"
#include "ucCertificateSigner.h"
#include "ucFileContent.h"
#include "ucHttpClient.h"
#include "ucIniFileBatch.h"
#include "ucIpConfig.h"
#include "ucPaths.h"
#include "ucPemCertificate.h"
#include "ucPipe.h"
#include "ucPlatformConventions.h"
#include "ucSubmissionText.h"
#include "ucVersionInfo.h"

namespace kelvane {
namespace {

const char* const SectionConfiguration = "Configuration";
const char* const SectionUserList = "UserList";
const char* const SectionCertificateRequest = "CertificateRequest";
// Read by the service: with this section it obtains and renews its
// certificate over ACME itself.
const char* const SectionAcme = "ACME";

// A certificate request or certificate is a few kilobytes; anything near this
// size is not one.
constexpr std::size_t MaxRequestFileSize = 1024 * 1024;
// A configuration file is a few kilobytes.
constexpr std::size_t MaxConfigFileSize = 16 * 1024 * 1024;

// The stored value, or `fallback` when the key is missing or empty.
std::string ReadWithDefault(const TIniDocument& document, const char* section, const char* key,
                            const std::string& fallback) {
  // The value is unquoted before the test, so the fallback also covers a value that unquotes to
  // nothing.
  const std::string value = UnquotedValue(document.ReadString(section, key, ""));
  return value.empty() ? fallback : value;
}

// The first words of every failure of the exchange with the authority.
std::string AuthorityFailureStart(const std::string& url) {
  return "The certificate authority at " + url + " has not granted a certificate: ";
}

std::string ResponseBody(const std::string& response) {
  // The body is whatever follows the first blank line. A response without one gives an empty body,
  // and the failure message then ends with ".".
  const size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// "404 Not Found" from the status line the client kept; "" for a 2xx answer.
std::string FailureStatus(const std::string& returnCode) {
  // Example: "200 OK" gives "" and "404 Not Found" is kept. An empty code also gives "", and then
  // the missing certificate decides the failure.
  return !returnCode.empty() && returnCode.front() != '2' ? returnCode : std::string();
}

std::string StartFailureText(int startError) {
  // The start error is an errno-style code, worded by the generic category.
  return "ERROR: openssl could not be started: " + std::generic_category().message(startError);
}

// The certificate first, then what follows it in the authority's answer: its
// root (and any intermediate), which the service checks the certificate
// against. False with the reason when a file cannot be written.
bool SaveIssuedCertificates(const std::string& answered, const TKeyPairFiles& pending, std::string& error) {
  // Example: an answer with three certificates saves the first as the certificate and the other
  // two, joined, as the root file. With one certificate, no root file is written. With no PEM
  // certificate at all, the answer is saved as it is, and the key match decides later.
  const std::vector<std::string> certificates = PemCertificates(answered);
  if (certificates.empty()) return WritePrivateFile(pending.Certificate, answered, error);
  std::string roots;
  for (size_t i = 1; i < certificates.size(); ++i) roots += certificates[i];
  return WritePrivateFile(pending.Certificate, certificates.front(), error) &&
         (roots.empty() || WritePrivateFile(pending.Root, roots, error));
}

}  // namespace

TToolServices MachineToolServices() {
  TToolServices services;
  // StartError keeps the process's error code. Succeeded comes from how the process ended, and the
  // command runs in `folder` with the default timeout.
  services.RunCommand = [](const std::string& commandLine, const std::string& folder) {
    TConsoleRun run;
    std::int32_t errorCode = 0;
    const TProcessStatus status = RunConsoleCommand(commandLine, errorCode, run.Output, DefaultConsoleTimeOut, folder);
    run.StartError = errorCode;
    run.Succeeded = status.Succeeded();
    return run;
  };
  services.LocalIPNumber = [] { return GetLocalIPNumber(); };
  services.Now = SystemClock();
  return services;
}

// The folder gets a trailing delimiter, so names such as "Vardex.cfg" are simply appended to it.
TdmProcess::TdmProcess(IUserInterface& ui, std::string folder, std::string programPath, TToolServices services)
    : FUI(ui),
      FFolder(IncludeTrailingPathDelimiter(folder)),
      FProgramPath(std::move(programPath)),
      FServices(std::move(services)),
      FWebHTTP1(std::make_unique<THttpClient>()) {
  DataModuleCreate();
}

TdmProcess::~TdmProcess() = default;

void TdmProcess::DataModuleCreate() {
  FWebHTTP1->Name = "WebHTTP1";
  FWebHTTP1->Protocol = "HTTP/1.1";
  // All the headers are one string, each line ending with CR LF.
  FWebHTTP1->Headers = {"User-Agent: Tessmar v" + GetFileVersionText(false) + "\r\n" +
                        "Cache-Control: no-cache,max-stale=0" + "\r\n"};
  // Milliseconds; the timeout message divides by 1000 and says "30 seconds".
  FWebHTTP1->WaitMS = 30000;
  // The window stays responsive while the client waits for the authority.
  FWebHTTP1->OnProcessMessages = [this] { FUI.ProcessMessages(); };
  // The client reports why a connection failed only as an advisory; the
  // failure message names that reason.
  FWebHTTP1->OnAdvise = [this](TTelnetClient&, TTelnetState, const std::string& text) {
    // Only advisories starting with "Error, " count, and those 7 characters are cut: "Error,
    // refused" is kept as "refused".
    if (text.rfind("Error, ", 0) == 0) FConnectionError = text.substr(7);
  };
  FConfigFileName = FFolder + "Vardex.cfg";
}

// FileExists checks elsewhere use the unresolved FConfigFileName; reads and writes use this
// resolved name.
std::string TdmProcess::ConfigFileName() const { return ResolvePath(FConfigFileName); }
std::string TdmProcess::ErrorLogFileName() const { return LogFileName(FProgramPath, ErrorLogSuffix); }

std::string TdmProcess::InstallationPath(const std::string& relative) const { return ResolvePath(FFolder + relative); }

// Every date the module writes comes from the services' clock, so a test can fix it.
LocalTime TdmProcess::Now() const { return ToLocalTime(FServices.Now()); }

char TdmProcess::DecimalSeparator() const {
  // A separator of 0 in the services means it was not set, and the locale's separator is used.
  return FServices.DecimalSeparator != 0 ? FServices.DecimalSeparator : LocaleDecimalSeparator();
}

void TdmProcess::Main(IToolWindows& windows) {
  // A declined welcome asks whether to cancel: yes ends the loop, no shows the welcome again. An
  // accepted welcome leads to the settings, and their window ending with true ends the loop; false
  // returns to the welcome. KeepGoing going false also ends it.
  while (Global().KeepGoing) {
    if (!windows.ShowWelcome()) {
      if (FUI.Ask("Do you want to cancel the installation of Kelvane?")) break;
      continue;
    }
    windows.PrepareSettings();
    Global().SettingsActivated = false;
    if (windows.ShowSettings()) break;
  }
}

void TdmProcess::ReportError(const std::string& message) {
  // The message goes to the error log beside the program, with the current time, and is then
  // shown.
  AppendLogLine(ErrorLogFileName(), message, Now());
  FUI.ShowMessage(TMessageKind::Error, message);
}

// The defaults are port 443, country US, the proposed login path and the suggested ACME directory.
// A missing file counts as success with those defaults.
bool TdmProcess::LoadSettings(TSettingsFields& fields, std::string& error) {
  TSettingsFields loaded;
  const std::string proposedLoginPath = ProposedLoginPath();
  // Loading only reads: nothing is written before the person saves, and a
  // first run's file appears with the first save, whole.
  if (!FileExists(FConfigFileName)) {
    error.clear();
    loaded.LoginPath = proposedLoginPath;
    fields = loaded;
    return true;
  }
  std::string text;
  // A file that cannot be read empties `fields` and returns false with the reason.
  if (!ReadFileContent(ConfigFileName(), MaxConfigFileSize, text, error)) {
    fields = TSettingsFields{};
    return false;
  }
  TIniDocument document;
  document.LoadFromText(text);
  loaded.IPNumber = UnquotedValue(document.ReadString(SectionConfiguration, "ThisServerIPNumber", ""));
  loaded.CommonName = UnquotedValue(document.ReadString(SectionConfiguration, "CommonName", ""));
  loaded.Port = ReadWithDefault(document, SectionConfiguration, "VardexPort", "443");
  loaded.LoginPath = ReadWithDefault(document, SectionConfiguration, "LoginRequest", proposedLoginPath);
  std::vector<std::string> users = document.ReadSectionLines(SectionUserList);
  // An empty [UserList] leaves UserLines as TSettingsFields starts it.
  if (!users.empty()) loaded.UserLines = std::move(users);
  loaded.Country = ReadWithDefault(document, SectionCertificateRequest, "Country", "US");
  loaded.Province = UnquotedValue(document.ReadString(SectionCertificateRequest, "State", ""));
  loaded.Locality = UnquotedValue(document.ReadString(SectionCertificateRequest, "Locality", ""));
  loaded.Organization = UnquotedValue(document.ReadString(SectionCertificateRequest, "Organization", ""));
  loaded.OrgSection = UnquotedValue(document.ReadString(SectionCertificateRequest, "OrgSection", ""));
  loaded.EMail = UnquotedValue(document.ReadString(SectionCertificateRequest, "EMail", ""));
  loaded.Proxy = UnquotedValue(document.ReadString(SectionCertificateRequest, "Proxy", ""));
  loaded.ProxyPort = UnquotedValue(document.ReadString(SectionCertificateRequest, "ProxyPort", ""));
  loaded.AuthorityURL = UnquotedValue(document.ReadString(SectionCertificateRequest, "AuthorityURL", ""));
  loaded.AcmeDirectory = ReadWithDefault(document, SectionAcme, "Directory", SuggestedAcmeDirectory);
  loaded.AcmeEMail = UnquotedValue(document.ReadString(SectionAcme, "EMail", ""));
  // A file from before the choice of sources, or edited by hand, tells
  // by its [ACME] section.
  const std::string source =
      UnquotedValue(document.ReadString(SectionCertificateRequest, "CertificateSource", ""));
  // Example: a file with no CertificateSource key but with an [ACME] section loads as Acme.
  // Without either, it loads as Authority.
  if (!ParseCertificateSource(source, loaded.Source)) {
    loaded.Source = document.SectionExists(SectionAcme) ? TCertificateSource::Acme : TCertificateSource::Authority;
  }
  fields = loaded;
  return true;
}

// Writes every field into its section. Only on success does the authority URL become the one the
// request steps use.
bool TdmProcess::SaveSettings(const TSettingsFields& fields, std::string& error) {
  const bool ok = EditConfiguration(
      [&](TIniDocument& document) {
        document.WriteString(SectionConfiguration, "ThisServerIPNumber", fields.IPNumber);
        document.WriteString(SectionConfiguration, "CommonName", fields.CommonName);
        document.WriteString(SectionConfiguration, "VardexPort", fields.Port);
        document.WriteString(SectionConfiguration, "LoginRequest", fields.LoginPath);
        // The user section is rebuilt from UserLines as a whole, not key by key.
        document.RebuildSection(SectionUserList, fields.UserLines);
        document.WriteString(SectionCertificateRequest, "Country", fields.Country);
        document.WriteString(SectionCertificateRequest, "State", fields.Province);
        document.WriteString(SectionCertificateRequest, "Locality", fields.Locality);
        document.WriteString(SectionCertificateRequest, "Organization", fields.Organization);
        document.WriteString(SectionCertificateRequest, "OrgSection", fields.OrgSection);
        document.WriteString(SectionCertificateRequest, "EMail", fields.EMail);
        document.WriteString(SectionCertificateRequest, "Proxy", fields.Proxy);
        document.WriteString(SectionCertificateRequest, "ProxyPort", fields.ProxyPort);
        document.WriteString(SectionCertificateRequest, "CertificateSource", CertificateSourceName(fields.Source));
        // An empty URL with a source other than Authority leaves any stored AuthorityURL as it is.
        if (!fields.AuthorityURL.empty() || fields.Source == TCertificateSource::Authority) {
          document.WriteString(SectionCertificateRequest, "AuthorityURL", fields.AuthorityURL);
        }
        // The section alone turns ACME on in the service, so it goes with
        // any other source; the service's own keys in it stay otherwise.
        if (fields.Source == TCertificateSource::Acme) {
          document.WriteString(SectionAcme, "Directory", fields.AcmeDirectory);
          document.WriteString(SectionAcme, "EMail", fields.AcmeEMail);
        } else {
          // Any other source drops [ACME], together with the service's own keys in it.
          document.EraseSection(SectionAcme);
        }
      },
      error);
  // Only a successful save changes the URL the later exchange and messages use.
  if (ok) FAuthorityURL = fields.AuthorityURL;
  return ok;
}

bool TdmProcess::EditConfiguration(const std::function<void(TIniDocument&)>& work, std::string& error) {
  // An existing file is edited through RunIniFileBatch; only a new file takes the path below.
  if (FileExists(FConfigFileName)) return RunIniFileBatch(FConfigFileName, work, error);
  // A new file is written whole in one step, so no moment (and no crash)
  // leaves an empty configuration behind.
  TIniDocument document;
  work(document);
  const std::string path = ConfigFileName();
  // The folders of the path are made first, since the installation folder may not hold them yet.
  ForceDirectories(ExtractFilePath(path));
  std::string reason;
  if (!WritePrivateFile(path, document.SaveToText(), reason)) {
    error = path + " could not be written!\r\n" + reason;
    return false;
  }
  error.clear();
  return true;
}

std::string TdmProcess::StoredCommonName() const {
  std::string text;
  std::string error;
  // A missing or unreadable file answers "", which never compares equal to a non-empty name.
  if (!FileExists(FConfigFileName) || !ReadFileContent(ConfigFileName(), MaxConfigFileSize, text, error)) return "";
  TIniDocument document;
  document.LoadFromText(text);
  return UnquotedValue(document.ReadString(SectionConfiguration, "CommonName", ""));
}

// Writes `previous` back as CommonName and answers true only when `previous` is not empty, a
// working certificate exists, and the stored name differs from it. A failed write is reported and
// answers false.
bool TdmProcess::KeepCommonNameOfWorkingPair(const std::string& previous) {
  if (previous.empty() || !FileExists(WorkingKeyPairFiles(FFolder).Certificate)) return false;
  if (SameIniName(StoredCommonName(), previous)) return false;
  std::string error;
  if (!EditConfiguration(
          [&](TIniDocument& document) { document.WriteString(SectionConfiguration, "CommonName", previous); },
          error)) {
    ReportError(error);
    return false;
  }
  return true;
}

bool TdmProcess::ConfigureWithCustomCertificate(const TSettingsFields& fields, const std::string& loginURL,
                                                ISettingsWindow& window) {
  // ACME is chosen before any confirmation or file of the request steps.
  if (fields.Source == TCertificateSource::Acme) return ConfigureForAcme(fields, loginURL);
  const bool fromAuthority = fields.Source == TCertificateSource::Authority;
  // Declining here returns false before anything is written.
  if (!ConfirmCertificateRequest(fields)) return false;

  window.SetStatusText("Saving request details");
  FUI.ProcessMessages();
  std::string error;
  // openssl reads this configuration when it makes the request, so it must be written first.
  if (!WriteRequestInputFile(fields, error)) {
    ReportError(error);
    return false;
  }

  window.SetStatusText("Generating certificate request... takes up to 35 seconds...");
  FUI.ProcessMessages();
  // The new set is made beside the working key and certificate, which the
  // service goes on using; whatever ends the sequence early takes the new
  // files away again.
  const TKeyPairFiles pending = PendingKeyPairFiles(FFolder);
  // Runs at every return from this method, successful or not, removing the pending files.
  struct TPendingFiles {
    const TKeyPairFiles& Files;
    ~TPendingFiles() { RemoveKeyPairFiles(Files); }
  } removeAtEnd{pending};
  // The authority is sent the RSA request it expects; for the root of this
  // server the key is ours to choose.
  if (!GenerateKeyAndRequest(fromAuthority ? std::string() : std::string(LocalServerKeyType))) return false;
  // Only an authority is posted the request; otherwise the local root signs it.
  if (fromAuthority && !SubmitCertificateRequest(fields, error)) {
    ReportError(error);
    return false;
  }
  if (!fromAuthority && !IssueFromLocalRoot(fields, window)) return false;
  // Both paths meet here: whoever issued it, the certificate must belong to the pending key.
  if (!CertificateMatchesKey(pending.Certificate, pending.Key, KeyPassphrase, error)) {
    ReportError(error);
    return false;
  }
  std::string missingRoot;
  // CheckIssuerRoot reports its own failure and leaves `error` empty, so only a failure of
  // InstallKeyPair is reported here.
  if (!CheckIssuerRoot(pending, missingRoot) || !InstallKeyPair(pending, WorkingKeyPairFiles(FFolder), error)) {
    if (!error.empty()) ReportError(error);
    return false;
  }
  // A certificate without a usable root is still installed; missingRoot becomes a warning.
  return FinishInstallation(fields, loginURL, missingRoot);
}

bool TdmProcess::ConfirmCertificateRequest(const TSettingsFields& fields) {
  const std::string issuer = fields.Source == TCertificateSource::Authority
                                 ? "the certificate authority at " + FAuthorityURL
                                 : std::string("a root certificate of this server's own (made once, kept in ") +
                                       InstallationPath("Cert") + ")";
  return FUI.Confirm("Please confirm that you want a certificate for Vardex from " + issuer +
                     ", using the settings that you have entered. The procedure will take approximately 15 seconds. "
                     "If the certificate is issued for \r\n\r\n" +
                     fields.CommonName + "\r\n\r\nthen the certificate will be automatically installed for you and "
                     "the installation procedure will finish.");
}

bool TdmProcess::FinishInstallation(const TSettingsFields& fields, const std::string& loginURL,
                                    const std::string& missingRoot) {
  std::string note;
  std::string error;
  // Any source other than an authority gets a trust note with the root's fingerprint. A
  // fingerprint that cannot be read is shown as "unknown" with its reason, instead of stopping.
  if (fields.Source != TCertificateSource::Authority) {
    std::string fingerprint;
    const std::string root = WorkingKeyPairFiles(FFolder).Root;
    if (!CertificateFingerprint(root, fingerprint, error)) fingerprint = "unknown (" + error + ")";
    note = LocalRootTrustNote(root, fingerprint);
  }
  if (!SaveReadmeFile(loginURL, note, error)) {
    ReportError(error);
    return false;
  }
  // The warning about the root is shown before the closing message.
  if (!missingRoot.empty()) FUI.ShowMessage(TMessageKind::Warning, missingRoot);
  FUI.ShowMessage(TMessageKind::Information,
                  "Your secure certificate and private key have been saved in " +
                      IncludeTrailingPathDelimiter(InstallationPath("cert")) +
                      " and your Vardex settings have been saved in the configuration " +
                      "file. Tessmar will now exit and the installation will finish." +
                      (note.empty() ? std::string() : "\r\n\r\n" + note));
  return true;
}

bool TdmProcess::ConfigureForAcme(const TSettingsFields& fields, const std::string& loginURL) {
  const std::string confirmation =
      "Please confirm that Vardex itself should obtain its certificate for\r\n\r\n" + fields.CommonName +
      "\r\n\r\nfrom the ACME directory " + fields.AcmeDirectory +
      " when it starts, and renew it before it expires. The name must lead to this server from the authority's "
      "side, and port " + fields.Port + " must be reachable from there. No key or request is made now.";
  if (!FUI.Confirm(confirmation)) return false;
  // No start time: the service asks for the certificate when it starts.
  std::string error;
  // The readme gets an empty start time, since no certificate exists yet.
  if (!WritePrivateFile(InstallationPath("Docs/readme.txt"),
                        BuildReadme("", loginURL,
                                    "Vardex obtains its certificate itself, and renews it, from the ACME directory\r\n" +
                                        fields.AcmeDirectory + "\r\n"),
                        error)) {
    ReportError(error);
    return false;
  }
  FUI.ShowMessage(TMessageKind::Information,
                  "Your Vardex settings have been saved in the configuration file. Vardex will obtain its "
                  "certificate from " + fields.AcmeDirectory + " when it starts; its error log says how that goes. "
                  "Tessmar will now exit and the installation will finish.");
  return true;
}

// A root that came with the certificate must have issued it, or the installation stops. With no
// root sent, a working root that issued it is enough. Otherwise the answer is still true, and
// missingRoot explains what to place where.
bool TdmProcess::CheckIssuerRoot(const TKeyPairFiles& pending, std::string& missingRoot) {
  std::string error;
  if (FileExists(pending.Root)) {
    if (CertificateIssuedBy(pending.Certificate, pending.Root, error)) return true;
    ReportError("The certificate does not chain to the root that came with it, so Vardex would not start on it: " +
                error);
    return false;
  }
  // An authority that sends the certificate alone: a root already in place
  // may be the right one.
  const std::string root = WorkingKeyPairFiles(FFolder).Root;
  if (FileExists(root) && CertificateIssuedBy(pending.Certificate, root, error)) return true;
  // Example: no root sent and no working root file makes the message end in "is missing"; a
  // working root of another issuer makes it end in "holds another root".
  missingRoot = "The certificate authority at " + FAuthorityURL + " sent the certificate without its root, and " +
                root + (FileExists(root) ? " holds another root" : " is missing") +
                ". Vardex checks its certificate against that file and does not start without the right one: "
                "save the authority's root certificate (PEM) as " + root + ".";
  return true;
}

bool TdmProcess::WriteRequestInputFile(const TSettingsFields& fields, std::string& error) {
  return WritePrivateFile(InstallationPath(RequestFileName), BuildRequestConfiguration(fields), error);
}

std::string TdmProcess::OpensslProgram() const {
  // The openssl of the installation folder ("openssl.exe" on Windows), else
  // the one the system finds.
  return FileExists(FFolder + OpensslProgramName) ? InstallationPath(OpensslProgramName) : std::string("openssl");
}

bool TdmProcess::RunOpenssl(const std::string& arguments, const std::vector<std::string>& madeFiles) {
  // openssl loads its random-seed file ".rnd" from its working folder and
  // prints an error when it is missing (it writes one at its end); an empty
  // file is loaded without complaint, so the first run does not fail.
  std::string ignored;
  // A failure to create the file is ignored; openssl then only complains.
  CreateEmptyFile(FFolder + ".rnd", ignored);
  // Only the program's path is quoted; the arguments arrive already formed.
  const std::string commandLine = "\"" + OpensslProgram() + "\" " + arguments;
  TConsoleRun run;
  // A thrown start becomes output starting with "ERROR: ", so that CheckOpensslOutput words and
  // reports it like any other failure.
  try {
    run = FServices.RunCommand(commandLine, FFolder);
  } catch (const std::exception& e) {
    run.Output = std::string("ERROR: ") + e.what();
  }
  std::string message;
  // The output is judged first, so openssl's own error message wins even when the status also
  // failed.
  if (!CheckOpensslOutput(run.Output, message)) {
    ReportError(message);
    return false;
  }
  // openssl that could not start, was killed or ended with a failure status
  // made nothing usable even when it printed no "error"; going on would use
  // older files.
  if (!run.Succeeded) {
    // Empty output means there is nothing to show, so the start error code is worded instead.
    CheckOpensslOutput(run.Output.empty() ? StartFailureText(run.StartError) : "ERROR: " + run.Output, message);
    ReportError(message);
    return false;
  }
  // Each expected file must exist after the run.
  for (const std::string& file : madeFiles) {
    if (!FileExists(file)) {
      CheckOpensslOutput("ERROR: openssl left no " + file, message);
      ReportError(message);
      return false;
    }
  }
  return true;
}

bool TdmProcess::GenerateKeyAndRequest(const std::string& newKey) {
  const TKeyPairFiles pending = PendingKeyPairFiles(FFolder);
  // Earlier pending files are removed first, so that the existence check after openssl proves this
  // run made them.
  RemoveKeyPairFiles(pending);
  if (!RunOpenssl(OpensslRequestArguments(InstallationPath(RequestFileName), pending.Key, pending.Request, newKey),
                  {pending.Key, pending.Request})) {
    return false;
  }
  std::error_code permissionsError;
  // The key becomes readable and writable by its owner alone. A failure here is ignored.
  std::filesystem::permissions(pending.Key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, permissionsError);
  return true;
}

bool TdmProcess::IssueFromLocalRoot(const TSettingsFields& fields, ISettingsWindow& window) {
  std::error_code ignored;
  // The request configuration is not read again once the request exists. Its name is reused below
  // for the root's configuration.
  std::filesystem::remove(InstallationPath(RequestFileName), ignored);
  const TLocalRootFiles root = LocalRootFiles(FFolder);
  // The root is made once: browsers that trust it go on trusting every
  // certificate issued from it later.
  if (!FileExists(root.Key) || !FileExists(root.Certificate)) {
    window.SetStatusText("Making the root certificate of this server...");
    FUI.ProcessMessages();
    // If either root file is missing, both are removed and made again, so the key and certificate
    // always belong together.
    RemoveKeyPairFiles({root.Key, "", root.Certificate, ""});
    // The configuration goes where the request's went: a file of the
    // installation folder that is safe to delete, gone once the root is made.
    const std::string config = InstallationPath(RequestFileName);
    std::string error;
    if (!WritePrivateFile(config, LocalRootConfiguration(), error)) {
      ReportError(error);
      return false;
    }
    const bool made = RunOpenssl(OpensslLocalRootArguments(root, fields.CommonName, config), {root.Key, root.Certificate});
    // The configuration is removed whether openssl made the root or not.
    std::filesystem::remove(config, ignored);
    if (!made) return false;
    std::filesystem::permissions(root.Key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ignored);
  }
  window.SetStatusText("Issuing the certificate from the root of this server...");
  FUI.ProcessMessages();
  TSignerOptions options;
  options.Openssl = OpensslProgram();
  options.RootCertificate = root.Certificate;
  options.RootKey = root.Key;
  options.Days = LocalServerCertificateDays;
  options.WorkFolder = InstallationPath("Cert");
  const TKeyPairFiles pending = PendingKeyPairFiles(FFolder);
  std::string request;
  std::string certificate;
  std::string rootText;
  std::string error;
  // The request is read, signed and the root read in turn; `error` holds the reason of whichever
  // step failed first.
  if (!ReadFileContent(pending.Request, MaxRequestFileSize, request, error) ||
      !TCertificateSigner(options).Sign(request, certificate, error) ||
      !ReadFileContent(root.Certificate, MaxRequestFileSize, rootText, error)) {
    ReportError("The root of this server could not issue the certificate: " + error);
    return false;
  }
  // Unlike an authority's request, the start time here is now, not half a day back.
  Global().CertificateStartTime = FormatDateTimeNumber(DateTimeFromLocalTime(Now()), DecimalSeparator());
  if (!WritePrivateFile(pending.Certificate, certificate, error) || !WritePrivateFile(pending.Root, rootText, error)) {
    ReportError(error);
    return false;
  }
  return true;
}

bool TdmProcess::SubmitCertificateRequest(const TSettingsFields& fields, std::string& error) {
  error.clear();
  std::error_code ignored;
  // The request configuration is no longer needed once the request file exists.
  std::filesystem::remove(InstallationPath(RequestFileName), ignored);

  std::string request;
  const TKeyPairFiles pending = PendingKeyPairFiles(FFolder);
  if (!ReadFileContent(pending.Request, MaxRequestFileSize, request, error)) return false;
  PrepareSubmission(fields, EncodeRequestText(TextFromFileBytes(request)));

  THttpClient& http = *FWebHTTP1;
  const std::string failure = AuthorityFailureStart(FAuthorityURL);
  // Example: a proxy host with port 0 is named as host:80 in every failure message.
  const std::string via = FProxy.UseProxy ? " (through the proxy " + FProxy.HostName + ":" +
                                                std::to_string(FProxy.Port == 0 ? 80 : FProxy.Port) + ")"
                                          : std::string();
  // Cleared so that an advisory from an earlier attempt is not reported for this one.
  FConnectionError.clear();
  // The client throws when it cannot even make a connection attempt (no
  // socket); to the person saving, that is one more way the authority failed.
  try {
    http.Execute();
  } catch (const std::exception& e) {
    error = failure + e.what();
    return false;
  }
  // Example: WaitMS of 30000 gives "it did not answer within 30 seconds".
  if (http.TelnetStatus() == telTimeOut) {
    error = failure + "it did not answer within " + std::to_string(http.WaitMS / 1000) + " seconds" + via + ".";
    return false;
  }
  if (http.TelnetStatus() != telReady) {
    // The advisory's reason is preferred; without one, the name of the client's state is shown.
    error = failure + "it could not be reached" + via + ": " +
            (FConnectionError.empty() ? TelnetStateName(http.TelnetStatus()) : FConnectionError) +
            ". Check the address and that the authority is running.";
    return false;
  }
  std::string certificate;
  std::string quoted;
  const std::string status = FailureStatus(http.ReturnCode());
  // A non-2xx status or an answer without a certificate fails, and the body, if any, is quoted
  // after the reason.
  if (!status.empty() || !ExtractCertificate(http.Response(), certificate, quoted)) {
    const std::string body = ResponseBody(http.Response());
    error = failure + (status.empty() ? "it answered without a certificate" : "it answered HTTP " + status) + via +
            (body.empty() ? std::string(".") : ":\r\n\r\n" + body);
    return false;
  }
  return SaveIssuedCertificates(certificate, pending, error);
}

void TdmProcess::PrepareSubmission(const TSettingsFields& fields, const std::string& encodedRequest) {
  THttpClient& http = *FWebHTTP1;
  // The proxy fields are applied on top of the last proxy settings, then handed to the client.
  FProxy = ApplyProxyFields(FProxy, fields.Proxy, fields.ProxyPort);
  http.ProxyHost().SetHostName(FProxy.HostName);
  http.ProxyHost().SetPort(FProxy.Port);
  http.ProxyHost().SetUseProxy(FProxy.UseProxy);
  http.SetURL(FAuthorityURL);
  http.SetRequest(PostRequestLine(FAuthorityURL));

  // The start time lies half a day back, so the certificate is valid at once
  // whatever time zone the authority works in.
  Global().CertificateStartTime = FormatDateTimeNumber(DateTimeFromLocalTime(Now()) - 0.5, DecimalSeparator());
  // The bias is sent with the start time, as the authority's form fields.
  Global().TimeZoneBias = std::to_string(GetTimeZoneBias());
  http.StringVars =
      CertificateFormFields(encodedRequest, Global().CertificateStartTime, Global().TimeZoneBias, fields.EMail);
}

bool TdmProcess::SaveReadmeFile(const std::string& loginURL, const std::string& note, std::string& error) {
  const std::string startTime = ReadmeStartTime(Global().CertificateStartTime, DecimalSeparator(), Now());
  return WritePrivateFile(InstallationPath("Docs/readme.txt"), BuildReadme(startTime, loginURL, note), error);
}

// Example: at UTC+12 the offset is 43200 seconds, giving a bias of -720 minutes.
int TdmProcess::GetTimeZoneBias() const {
  // UTC = local time + bias, for whichever of standard or daylight time is in
  // force now.
  return static_cast<int>(-Now().UtcOffsetSeconds / 60);
}

void TdmProcess::AboutVardex() {
  FUI.ShowMessage(TMessageKind::Information,
                  GetVersionInfoString("ProductName") + " Vardex and Tessmar, version " + GetFileVersionText(false) +
                      "\r\n\r\nCopyright (c) 2005-" + std::to_string(Now().Year) +
                      " the makers of Kelvane. All rights reserved.\r\n\r\n" + product::HomePageAddress);
}

void TdmProcess::AboutPhoto() {
  FUI.ShowMessage(TMessageKind::Information,
                  "The picture \"Server at daybreak\" was drawn for Kelvane by its developers, in program code, "
                  "and is free to copy with the product.");
}

// Topic 0 opens the manual at its start.
void TdmProcess::LaunchVardexManual() { ShowHelp(0); }

void TdmProcess::LaunchTutorial() { FUI.OpenDocument(product::TutorialAddress); }

void TdmProcess::LaunchEMailToSupport() { FUI.OpenDocument(std::string("mailto:") + product::SupportEMail); }

void TdmProcess::ShowHelp(int topic) {
  // A help path set in the globals overrides the installation's own.
  const std::string helpFile = Global().HelpFilePath.empty() ? HelpFilePathIn(FFolder) : Global().HelpFilePath;
  // A missing file and a viewer that refuses it give the same message.
  if (!FileExists(helpFile) || !FUI.ShowHelp(ResolvePath(helpFile), topic)) {
    FUI.ShowMessage(TMessageKind::Error, "No context-sensitive help installed");
  }
}

}  // namespace kelvane
