/*
 * Speaks ACME to a server through the given HTTPS object. LoadDirectory must come first to fill
 * the endpoint URLs. RegisterAccount stores the account URL that every later signed request passes
 * to SignJws. Post signs each payload as a JWS with a single-use nonce, fetching one when none is
 * held and retrying after badNonce. After a refusal, FLastStatus, FLastProblemType and
 * FLastFailure record the status, the problem type and whether asking again may help, and
 * FLastRetryAfter keeps the server's requested delay.
 */
#include "KMX_uAcmeClient.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <iomanip>
#include <sstream>

#include "KMX_uAcmeJws.h"
#include "KMX_uAcmeRenewalInfo.h"
#include "ucTime.h"

namespace kelvane {

namespace {

using nlohmann::json;

// A server that keeps refusing fresh nonces is broken; this many tries show it.
constexpr int MaxNonceTries = 5;
// Problem types that count as passing, and the one that makes NewOrder retry without "replaces".
constexpr std::string_view BadNonce = "urn:ietf:params:acme:error:badNonce";
constexpr std::string_view RateLimited = "urn:ietf:params:acme:error:rateLimited";
constexpr std::string_view AlreadyReplaced = "urn:ietf:params:acme:error:alreadyReplaced";
constexpr int Conflict = 409;
constexpr int TooManyRequests = 429;

// Parsing does not throw: malformed text comes back as a discarded value. A top-level array or
// scalar is rejected like malformed text.
bool ParseJson(std::string_view what, const std::string& body, json& answer, std::string& error) {
  answer = json::parse(body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) {
    error = std::string(what) + ": the ACME server's answer is no JSON object";
    return false;
  }
  return true;
}

// A missing member, or one that is not a string, reads as empty.
std::string Text(const json& object, const char* name) {
  const auto at = object.find(name);
  return at != object.end() && at->is_string() ? at->get<std::string>() : std::string();
}

std::string ProblemText(const json& problem) {
  if (!problem.is_object()) return {};
  std::string text = Text(problem, "detail");
  const std::string type = Text(problem, "type");
  // Gives "detail (type)", or "(type)" alone when there is no detail.
  if (!type.empty()) text += (text.empty() ? "" : " ") + ("(" + type + ")");
  return text;
}

void ReadOrder(const json& answer, TAcmeOrder& order) {
  order.Status = Text(answer, "status");
  order.Finalize = Text(answer, "finalize");
  order.Certificate = Text(answer, "certificate");
  // Without an "error" member the value is null, and ProblemText turns null into an empty Problem.
  order.Problem = ProblemText(answer.value("error", json()));
  order.Authorizations.clear();
  // Authorization entries that are not strings are skipped.
  for (const auto& url : answer.value("authorizations", json::array()))
    if (url.is_string()) order.Authorizations.push_back(url.get<std::string>());
}

bool IsSuccess(int status) { return status >= 200 && status < 300; }

}  // namespace

TAcmeFailure ClassifyAcmeAnswer(int status, std::string_view problemType) {
  const bool refused = status >= 400 && status < 500 && status != TooManyRequests;
  // Client errors are permanent apart from 429, badNonce and rateLimited. For example, 403 gives
  // Permanent, while 400 with badNonce, 429 and 503 give Passing. Status 0 is also Passing.
  return refused && problemType != BadNonce && problemType != RateLimited ? TAcmeFailure::Permanent
                                                                          : TAcmeFailure::Passing;
}

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, TimePoint now) {
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    // More than nine digits is rejected so that stol stays within a 32-bit long; "120" gives 120
    // s.
    if (value.size() > 9) return std::nullopt;
    return std::chrono::seconds(std::stol(std::string(value)));
  }
  std::tm fields{};
  std::istringstream in{std::string(value)};
  // The classic locale makes the English day and month names parse whatever the process locale is.
  in.imbue(std::locale::classic());
  in >> std::get_time(&fields, "%a, %d %b %Y %H:%M:%S GMT");
  if (in.fail()) return std::nullopt;
  TimePoint when;
  if (!TryEncodeUtc(fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min,
                    std::min(fields.tm_sec, 59), when)) {
    return std::nullopt;
  }
  // A date already past means retry now. A partial second rounds up, so 1.2 s gives 2 s.
  return when <= now ? std::chrono::seconds(0) : std::chrono::ceil<std::chrono::seconds>(when - now);
}

std::string DescribeProblem(const TAcmeHttpReply& reply) {
  const json problem = json::parse(reply.Body, nullptr, false);
  std::string text = ProblemText(problem);
  // A body that is not a problem document is quoted, cut to its first 200 bytes, for example
  // "status 503: " followed by the page text.
  if (text.empty()) text = reply.Body.substr(0, 200);
  return "status " + std::to_string(reply.Status) + (text.empty() ? "" : ": " + text);
}

TAcmeClient::TAcmeClient(const TAcmeHttps& https, EVP_PKEY* accountKey) : FHttps(https), FAccountKey(accountKey) {}

void TAcmeClient::NoteRefusal(const TAcmeHttpReply& reply) {
  const json problem = json::parse(reply.Body, nullptr, false);
  FLastStatus = reply.Status;
  // A body that is not a JSON object leaves the problem type empty, so only the status decides the
  // classification.
  FLastProblemType = problem.is_object() ? Text(problem, "type") : std::string();
  FLastFailure = ClassifyAcmeAnswer(reply.Status, FLastProblemType);
}

bool TAcmeClient::LoadDirectory(std::string_view url, std::string& error) {
  // The previous call's classification is reset, so a transport failure reports Passing.
  FLastFailure = TAcmeFailure::Passing;
  TAcmeHttpReply reply;
  if (!FHttps.Request(THttpMethod::Get, url, {}, reply, error)) {
    error = "cannot read the ACME directory: " + error;
    return false;
  }
  json answer;
  // A refusal is classified by NoteRefusal: 404 makes it Permanent, 503 Passing.
  if (!IsSuccess(reply.Status)) {
    NoteRefusal(reply);
    error = "the ACME directory " + std::string(url) + " answered " + DescribeProblem(reply);
    return false;
  }
  // An address that answers, but with no ACME directory, is a wrong address:
  // asking again gives the same page.
  FLastFailure = TAcmeFailure::Permanent;
  if (!ParseJson("the ACME directory " + std::string(url), reply.Body, answer, error)) return false;
  FDirectory.NewNonce = Text(answer, "newNonce");
  FDirectory.NewAccount = Text(answer, "newAccount");
  FDirectory.NewOrder = Text(answer, "newOrder");
  FDirectory.RenewalInfo = Text(answer, "renewalInfo");
  // RenewalInfo is optional; FetchRenewalInfo reports its absence.
  if (FDirectory.NewNonce.empty() || FDirectory.NewAccount.empty() || FDirectory.NewOrder.empty()) {
    error = "the ACME directory " + std::string(url) + " lacks newNonce, newAccount or newOrder";
    return false;
  }
  // Set back from Permanent only once the directory is complete.
  FLastFailure = TAcmeFailure::Passing;
  return true;
}

bool TAcmeClient::FetchNonce(std::string& error) {
  TAcmeHttpReply reply;
  if (!FHttps.Request(THttpMethod::Head, FDirectory.NewNonce, {}, reply, error)) {
    error = "cannot get a nonce: " + error;
    return false;
  }
  // A missing nonce header is treated as a refusal of this answer, whatever its status.
  if (reply.ReplayNonce.empty()) {
    NoteRefusal(reply);
    error = "the ACME server gave no nonce (" + DescribeProblem(reply) + ")";
    return false;
  }
  FNonce = reply.ReplayNonce;
  return true;
}

bool TAcmeClient::Post(std::string_view what, std::string_view url, std::string_view payload, TAcmeHttpReply& reply,
                       std::string& error) {
  // The last refusal's details are cleared per call, so they describe only this request.
  FLastFailure = TAcmeFailure::Passing;
  FLastStatus = 0;
  FLastProblemType.clear();
  for (int attempt = 1;; ++attempt) {
    if (FNonce.empty() && !FetchNonce(error)) {
      error = std::string(what) + ": " + error;
      return false;
    }
    const std::string body = SignJws({FAccountKey, FAccountUrl}, FNonce, url, payload);
    // A nonce is good for one request, so it is dropped once used. If the request then fails in
    // transport, the next call fetches a fresh one.
    FNonce.clear();
    if (!FHttps.Request(THttpMethod::Post, url, body, reply, error)) {
      error = std::string(what) + ": " + error;
      return false;
    }
    // Every answer carries the nonce for the next request.
    FNonce = reply.ReplayNonce;
    // The delay is read from every answer, success included, so it always belongs to the latest
    // reply.
    FLastRetryAfter = ParseRetryAfter(reply.RetryAfter, std::chrono::system_clock::now());
    if (IsSuccess(reply.Status)) return true;
    const json problem = json::parse(reply.Body, nullptr, false);
    // badNonce is retried with the nonce just received: attempts 1 to 4 retry, and the fifth
    // refusal is reported.
    if (problem.is_object() && Text(problem, "type") == BadNonce && attempt < MaxNonceTries) continue;
    NoteRefusal(reply);
    error = std::string(what) + ": the ACME server answered " + DescribeProblem(reply);
    return false;
  }
}

bool TAcmeClient::PostForJson(std::string_view what, std::string_view url, std::string_view payload, json& answer,
                              TAcmeHttpReply& reply, std::string& error) {
  // A reply that is not a JSON object fails after a successful Post, keeping the Passing
  // classification that Post set.
  return Post(what, url, payload, reply, error) && ParseJson(what, reply.Body, answer, error);
}

bool TAcmeClient::RegisterAccount(std::string_view email, std::string& error) {
  json request = {{"termsOfServiceAgreed", true}};
  if (!email.empty()) request["contact"] = json::array({"mailto:" + std::string(email)});
  // Cleared first, so a failed registration leaves no account URL from before.
  FAccountUrl.clear();
  TAcmeHttpReply reply;
  json answer;
  if (!PostForJson("creating the ACME account", FDirectory.NewAccount, request.dump(), answer, reply, error))
    return false;
  // The account URL comes only from the Location header; a success without it still fails.
  if (reply.Location.empty()) {
    error = "creating the ACME account: the server named no account URL";
    return false;
  }
  FAccountUrl = reply.Location;
  return true;
}

bool TAcmeClient::NewOrder(std::string_view dnsName, TAcmeOrder& order, std::string& error,
                           std::string_view replaces) {
  if (PostOrder(dnsName, replaces, order, error)) return true;
  // A 409 status or an alreadyReplaced problem means the certificate named in "replaces" was
  // already replaced. The order is then placed once more without "replaces", but only when one was
  // given.
  const bool conflict = FLastStatus == Conflict || FLastProblemType == AlreadyReplaced;
  return !replaces.empty() && conflict && PostOrder(dnsName, {}, order, error);
}

bool TAcmeClient::PostOrder(std::string_view dnsName, std::string_view replaces, TAcmeOrder& order,
                            std::string& error) {
  json request = {{"identifiers", json::array({{{"type", "dns"}, {"value", dnsName}}})}};
  if (!replaces.empty()) request["replaces"] = replaces;
  TAcmeHttpReply reply;
  json answer;
  if (!PostForJson("ordering a certificate for " + std::string(dnsName), FDirectory.NewOrder, request.dump(), answer,
                   reply, error))
    return false;
  // The order is reset before filling, so no field of an earlier order survives.
  order = {};
  order.Url = reply.Location;
  ReadOrder(answer, order);
  // The URL comes from the Location header and the rest from the body; an order lacking any of
  // them cannot be followed.
  if (order.Url.empty() || order.Finalize.empty() || order.Authorizations.empty()) {
    error = "ordering a certificate for " + std::string(dnsName) + ": the order lacks its URL, finalize or authorizations";
    return false;
  }
  return true;
}

bool TAcmeClient::FetchOrder(TAcmeOrder& order, std::string& error) {
  TAcmeHttpReply reply;
  json answer;
  // An empty payload makes this a POST-as-GET; the order keeps its Url, while ReadOrder overwrites
  // the other fields.
  if (!PostForJson("reading the order", order.Url, {}, answer, reply, error)) return false;
  ReadOrder(answer, order);
  return true;
}

bool TAcmeClient::FetchAuthorization(std::string_view url, TAcmeAuthorization& authorization, std::string& error) {
  TAcmeHttpReply reply;
  json answer;
  if (!PostForJson("reading an authorization", url, {}, answer, reply, error)) return false;
  authorization = {};
  authorization.Status = Text(answer, "status");
  authorization.Identifier = Text(answer.value("identifier", json::object()), "value");
  // Challenges that are not objects are skipped. When several challenges carry an error, Problem
  // keeps the last one.
  for (const auto& offer : answer.value("challenges", json::array())) {
    if (!offer.is_object()) continue;
    authorization.Challenges.push_back({Text(offer, "type"), Text(offer, "url"), Text(offer, "token"), Text(offer, "status")});
    const std::string problem = ProblemText(offer.value("error", json()));
    if (!problem.empty()) authorization.Problem = problem;
  }
  return true;
}

bool TAcmeClient::AcceptChallenge(std::string_view url, std::string& error) {
  TAcmeHttpReply reply;
  // The payload "{}" asks the server to validate, which an empty POST-as-GET payload would not.
  return Post("accepting the challenge", url, "{}", reply, error);
}

bool TAcmeClient::Finalize(TAcmeOrder& order, std::string_view csrDer, std::string& error) {
  // The CSR travels as base64url DER.
  const json request = {{"csr", Base64Url(csrDer)}};
  TAcmeHttpReply reply;
  json answer;
  if (!PostForJson("finalizing the order", order.Finalize, request.dump(), answer, reply, error)) return false;
  ReadOrder(answer, order);
  return true;
}

bool TAcmeClient::DownloadCertificate(std::string_view url, std::string& pemChain, std::string& error) {
  TAcmeHttpReply reply;
  if (!Post("downloading the certificate", url, {}, reply, error)) return false;
  // Only the presence of one PEM marker is checked; the body is returned whole and split later.
  if (reply.Body.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    error = "downloading the certificate: the answer holds no PEM certificate";
    return false;
  }
  pemChain = reply.Body;
  return true;
}

bool TAcmeClient::FetchRenewalInfo(std::string_view certificateId, TRenewalWindow& window, std::string& error) {
  // Retry-After is reset so that a transport failure leaves no stale delay.
  FLastFailure = TAcmeFailure::Passing;
  FLastRetryAfter.reset();
  if (FDirectory.RenewalInfo.empty()) {
    error = "the ACME server offers no renewal information";
    return false;
  }
  std::string url = FDirectory.RenewalInfo;
  // Joins with exactly one slash between the base URL and the certificate identifier.
  if (url.back() != '/') url += '/';
  url += certificateId;
  TAcmeHttpReply reply;
  // An unsigned GET, so no nonce or account is needed here.
  if (!FHttps.Request(THttpMethod::Get, url, {}, reply, error)) {
    error = "cannot read the renewal information: " + error;
    return false;
  }
  // Read before the status check, so a refusal's requested delay is kept as well.
  FLastRetryAfter = ParseRetryAfter(reply.RetryAfter, std::chrono::system_clock::now());
  if (!IsSuccess(reply.Status)) {
    NoteRefusal(reply);
    error = "the renewal information " + url + " answered " + DescribeProblem(reply);
    return false;
  }
  if (!ParseRenewalInfo(reply.Body, window, error)) {
    error = "the renewal information " + url + ": " + error;
    return false;
  }
  return true;
}

}  // namespace kelvane
