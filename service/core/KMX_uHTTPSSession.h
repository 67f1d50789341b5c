#pragma once

// One connection of the HTTPS listener, from accept to close: the TLS
// handshake, reading one request within its limits, handing it to the quick
// handler or to a connection thread, writing the answer and the TLS close.
// A private part of KMX_uHTTPSServer; nothing else includes it.
//
// Every step runs on the I/O thread that owns the connection's socket, except
// RunHandler() (a connection thread) and Close() (any thread).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <openssl/ssl.h>

#include "KMX_uFairTurns.h"
#include "KMX_uHTTPSServer.h"
#include "ucOpenSSLHandles.h"

namespace kelvane {

// A connection's life: the states up to ReadingRequest count as idle and may
// be dropped to make room for a new connection.
enum class TSessionState { Handshake, ReadingRequest, Handling, Writing, Closing };

// What every connection of one Start() works with.
struct TConnectionConfig {
  THTTPSServerSettings Settings;
  std::shared_ptr<boost::asio::ssl::context> TLS;
  std::size_t MaxConnections = 0;
  // Sockets alive at most, counting connections told to close whose socket
  // is not closed yet; past it a newcomer is turned away at once rather than
  // running the process out of descriptors.
  std::size_t MaxSockets = 0;
};

class THTTPSSession;

// The server's list of live connections, oldest first. An entry lives from
// accept until its session's destructor takes it off.
struct TSessionEntry {
  const THTTPSSession* Session;
  std::weak_ptr<THTTPSSession> Weak;
};
using TSessionRegistry = std::list<TSessionEntry>;

// What a session needs of the server that accepted it. The server outlives
// its sessions: it waits for them before it goes.
class IHTTPSSessionOwner {
 public:
  virtual const THTTPHandler& RequestHandler() const = 0;
  // Empty when every request goes to the request handler.
  virtual const THTTPQuickHandler& QuickRequestHandler() const = 0;
  // Runs a task on a connection thread.
  virtual void PostToConnectionThread(std::function<void()> task) = 0;
  // Called by the session's destructor: takes it off the registry. Takes the
  // registry lock, so a session's last reference must never end while that
  // lock is held.
  virtual void Unregister(THTTPSSession& session) = 0;

 protected:
  ~IHTTPSSessionOwner() = default;
};

// The TLS handshakes of one I/O thread: the costly part of a connection
// (the server's signature) is taken one step at a time, in turns shared
// fairly between source addresses (TFairTurns), and the thread looks for new
// events between two steps. A flood of handshakes from one address then
// delays a connection from another by about one step, however many
// connections the flood holds. Used on its I/O thread only.
class THandshakeQueue : public std::enable_shared_from_this<THandshakeQueue> {
 public:
  explicit THandshakeQueue(boost::asio::io_context::executor_type executor) : FExecutor(std::move(executor)) {}

  void Join(const std::string& source) { FTurns.Join(source); }
  void Leave(const std::string& source) { FTurns.Leave(source); }
  // The session's handshake can go on: it takes its next step in its turn.
  void Push(const std::string& source, std::shared_ptr<THTTPSSession> session);

 private:
  void RunNext();

  boost::asio::io_context::executor_type FExecutor;
  TFairTurns<std::shared_ptr<THTTPSSession>> FTurns;
  bool FScheduled = false;
};

// OpenSSL reads and writes the socket itself: no second copy of every record
// in buffers of the stream's own, and with SSL_MODE_RELEASE_BUFFERS an idle
// connection keeps little more than its keys. When OpenSSL would block, the
// connection waits for the socket to become readable or writable and runs the
// same step again.
class THTTPSSession : public std::enable_shared_from_this<THTTPSSession> {
 public:
  using Clock = std::chrono::steady_clock;

  THTTPSSession(IHTTPSSessionOwner& owner, std::shared_ptr<const TConnectionConfig> config,
                std::shared_ptr<THandshakeQueue> handshakes, boost::asio::ip::tcp::socket socket, std::string peer);
  ~THTTPSSession();

  // The session whose handler (or AfterSent work) runs on this thread;
  // nullptr on any other thread.
  static const THTTPSSession* OnThisThread();

  TSessionState State() const { return FState.load(); }

  // Where the registry keeps this connection, and whether it still counts
  // against the cap. Guarded by the registry mutex.
  TSessionRegistry::iterator RegistryEntry;
  bool Counted = true;

  // Starts the handshake on the socket's I/O thread.
  void Begin();

  // Any thread: ends the connection as soon as its I/O thread gets to it.
  void Close();

  // On a connection thread: the handler's part of a request the I/O thread
  // did not answer itself.
  void RunHandler(const THTTPRequest& request);

  // On the I/O thread, when the handshake queue gives this connection its
  // turn.
  void HandshakeTurn();

 private:
  using TStep = void (THTTPSSession::*)();
  enum class TAfterHeader { Read, Answered, SendContinue };

  // Connection and TLS.
  bool SocketOpen() const { return FSocket.is_open(); }
  void CloseSocket();
  void SetDeadline(Clock::time_point deadline);
  Clock::time_point ReadDeadline() const;
  void WaitFor(int sslError, TStep step);
  int FailureOf(int result);
  static bool MustWait(int sslError) { return sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE; }
  void Open();
  void QueueHandshake();
  void LeaveHandshakes();
  void Handshake();

  // Reading the request.
  void ReadRequest();
  bool ParsePending();
  bool WithinLimits();
  TAfterHeader CheckHeader();
  void SendContinue();
  void AfterContinue();
  void OnReadError(const boost::system::error_code& ec);

  // Handling it.
  void Dispatch();
  THTTPRequest BuildRequest();
  template <class THandlerCall>
  std::string Answer(const THTTPRequest& request, THTTPResponse& response, const THandlerCall& handler,
                     bool& failed);
  void ReportError(std::string_view message);

  // Writing the answer and closing.
  void WriteWhenDue();
  void Respond(std::string text);
  void Write();
  void WriteOut();
  void OnWritten();
  void SendHeld();
  void DrainUntilClosed();

  IHTTPSSessionOwner& FOwner;
  const std::shared_ptr<const TConnectionConfig> FConfig;
  const std::shared_ptr<THandshakeQueue> FHandshakes;
  // Counted among its source's handshakes in FHandshakes.
  bool FInHandshakes = false;
  boost::asio::ip::tcp::socket FSocket;
  TOpenSSLHandle<SSL, ::SSL_free> FSsl;
  // FSsl's socket BIO, which FSsl owns.
  BIO* FBio = nullptr;
  boost::asio::steady_timer FDeadline;
  boost::asio::steady_timer FHold;
  Clock::time_point FHoldUntil{};
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> FParser;
  // Received bytes the parser has not taken yet; empty between requests.
  std::string FPending;
  bool FHeaderChecked = false;
  bool FShutdownSent = false;
  const Clock::time_point FAcceptedAt = Clock::now();
  const Clock::time_point FEndOfLife;
  // The client's address, as the listener accepted the connection.
  const std::string FPeer;
  std::string FOut;
  std::size_t FOutSent = 0;
  TStep FAfterWrite = nullptr;
  std::shared_ptr<std::promise<void>> FWritten;
  std::atomic<TSessionState> FState{TSessionState::Handshake};
  std::atomic<bool> FClosed{false};
};

}  // namespace kelvane
