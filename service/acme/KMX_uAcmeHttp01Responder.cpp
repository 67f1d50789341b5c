/*
 * Serves ACME http-01 validation answers over plain HTTP. Publish stores a key authorisation under
 * its token, Withdraw removes it, and the server created by Start answers each request by looking
 * up the token in its path. The map is shared between the caller of Publish and Withdraw and the
 * server's request handler, so each access holds Impl's mutex. Stop destroys the server, and the
 * destructor calls Stop.
 */
#include "KMX_uAcmeHttp01Responder.h"

#include <chrono>
#include <map>
#include <mutex>

#include "ucPlainHttpServer.h"

namespace kelvane {

namespace {

constexpr std::string_view ChallengePath = "/.well-known/acme-challenge/";

// A validation request is a GET of a short path with a few header fields and
// no body; the authority's validator asks within seconds or not at all.
TPlainHttpLimits Http01Limits() {
  TPlainHttpLimits limits;
  limits.MaxHeaderSize = 8 * 1024;
  // A zero body limit fits a validation GET, which carries no body.
  limits.MaxBodySize = 0;
  limits.TimeOut = std::chrono::seconds(10);
  return limits;
}

}  // namespace

struct TAcmeHttp01Responder::Impl {
  std::mutex Lock;
  std::map<std::string, std::string, std::less<>> Answers;  // key authorisation by token
  std::unique_ptr<TPlainHttpServer> Server;

  // Answers 404 with an empty body unless the target is the challenge prefix followed by a
  // published token with a non-empty answer; then answers 200 with that key authorisation. For
  // example, "/.well-known/acme-challenge/abc" looks up "abc".
  TPlainHttpResponse Answer(const TPlainHttpRequest& request) {
    TPlainHttpResponse response{404, "application/octet-stream", ""};
    const std::string_view target = request.Target;
    if (target.substr(0, ChallengePath.size()) != ChallengePath) return response;
    // Publish and Withdraw change the map under this same lock.
    std::lock_guard guard(Lock);
    // The transparent std::less<> comparator lets the string_view suffix be looked up without
    // building a std::string.
    const auto found = Answers.find(target.substr(ChallengePath.size()));
    if (found == Answers.end() || found->second.empty()) return response;
    response.Status = 200;
    response.Body = found->second;
    return response;
  }
};

TAcmeHttp01Responder::TAcmeHttp01Responder() : FImpl(std::make_unique<Impl>()) {}
TAcmeHttp01Responder::~TAcmeHttp01Responder() { Stop(); }

// The handler captures this, so the server must not outlive the responder; the destructor's Stop
// resets it first. The new server is stored only after Listen succeeds, so a failed Start keeps
// any earlier server.
bool TAcmeHttp01Responder::Start(const std::string& address, std::uint16_t port, std::string& error) {
  auto server = std::make_unique<TPlainHttpServer>(
      [this](const TPlainHttpRequest& request) { return FImpl->Answer(request); }, Http01Limits());
  if (!server->Listen(address, port, error)) {
    error = "http-01: " + error;
    return false;
  }
  server->Start();
  FImpl->Server = std::move(server);
  return true;
}

// With no server, LocalPort answers 0; published answers stay in the map.
void TAcmeHttp01Responder::Stop() { FImpl->Server.reset(); }

std::uint16_t TAcmeHttp01Responder::LocalPort() const { return FImpl->Server ? FImpl->Server->Port() : 0; }

// The DNS name is ignored because the token alone keys the map. A repeated token overwrites its
// earlier answer, and Publish never fails.
bool TAcmeHttp01Responder::Publish(std::string_view, std::string_view token, std::string_view keyAuthorization,
                                   std::string&) {
  std::lock_guard guard(FImpl->Lock);
  FImpl->Answers[std::string(token)] = std::string(keyAuthorization);
  return true;
}

// Erasing an unknown token does nothing.
void TAcmeHttp01Responder::Withdraw(std::string_view, std::string_view token) {
  std::lock_guard guard(FImpl->Lock);
  FImpl->Answers.erase(std::string(token));
}

}  // namespace kelvane
