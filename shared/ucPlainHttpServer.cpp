/*
 * Serves plain HTTP with Boost.Beast on one io_context. An accept loop makes one TSession per
 * connection; the session reads one request within the limits, hands it to the handler and writes
 * the answer before closing. Each pending callback holds a shared pointer to its session, which
 * keeps the session alive until the answer is written. Listen binds and arms the accept loop,
 * Start or Run drives the context, and Stop or the end of Run closes the acceptor.
 */
#include "ucPlainHttpServer.h"

// Boost 1.74 uses std::exchange in its coroutine header without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <csignal>
#include <exception>
#include <thread>

namespace kelvane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// What the session needs of its server; it outlives every session, which
// lives in the server's I/O context.
struct TServing {
  TPlainHttpServer::THandler Handler;
  TPlainHttpLimits Limits;
  std::string ServerName;
};

// Refusal(413, "the request is too large") gives the body "error: the request is too large"
// followed by CRLF.
TPlainHttpResponse Refusal(int status, const std::string& reason) {
  return {status, "text/plain; charset=us-ascii", "error: " + reason + "\r\n"};
}

// One connection: read one request within the limits, answer it, close.
class TSession : public std::enable_shared_from_this<TSession> {
 public:
  TSession(tcp::socket socket, const TServing& serving) : FStream(std::move(socket)), FServing(serving) {}

  void Start() {
    // Beast takes the head limit as a 32-bit value. Both limits must be set before the read
    // starts.
    FParser.header_limit(static_cast<std::uint32_t>(FServing.Limits.MaxHeaderSize));
    // With a limit of 0, any request that declares a body ends in body_limit and is answered with
    // 413.
    FParser.body_limit(FServing.Limits.MaxBodySize);
    // One deadline covers the whole read. When it passes, the stream is closed and the read ends
    // in an error, which OnRead leaves unanswered.
    FStream.expires_after(FServing.Limits.TimeOut);
    http::async_read(FStream, FBuffer, FParser,
                     [self = shared_from_this()](beast::error_code error, std::size_t) { self->OnRead(error); });
  }

 private:
  void OnRead(beast::error_code error) {
    // The two limit errors are tested before the generic error check so that they still get an
    // answer.
    if (error == http::error::body_limit) return Reply(Refusal(413, "the request is too large"));
    if (error == http::error::header_limit) return Reply(Refusal(431, "the request head is too large"));
    // Closed, timed out or not HTTP: there is nobody to answer.
    if (error) return;
    Reply(Answer());
  }

  TPlainHttpResponse Answer() {
    const auto& message = FParser.get();
    beast::error_code ignored;
    // remote_endpoint is called with an error code, so a peer that has already gone does not throw
    // and the request is still handled.
    const TPlainHttpRequest request{std::string(message.method_string()), std::string(message.target()),
                                    message.body(),
                                    FStream.socket().remote_endpoint(ignored).address().to_string()};
    // A handler that fails answers this request only; the server goes on.
    try {
      return FServing.Handler(request);
    } catch (const std::exception&) {
      return Refusal(500, "the request could not be answered");
    }
  }

  void Reply(const TPlainHttpResponse& answer) {
    FResponse.version(11);
    FResponse.result(static_cast<http::status>(answer.Status));
    if (!FServing.ServerName.empty()) FResponse.set(http::field::server, FServing.ServerName);
    FResponse.set(http::field::content_type, answer.ContentType);
    // Sends Connection: close, which matches the rule of one request per connection.
    FResponse.keep_alive(false);
    FResponse.body() = answer.Body;
    // Sets Content-Length from the body that was just assigned.
    FResponse.prepare_payload();
    // A fresh deadline for writing, separate from the one used for reading.
    FStream.expires_after(FServing.Limits.TimeOut);
    // The result of the write is ignored. Either way the socket is shut down and closed, and
    // releasing this last shared pointer destroys the session.
    http::async_write(FStream, FResponse, [self = shared_from_this()](beast::error_code, std::size_t) {
      beast::error_code ignored;
      self->FStream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      self->FStream.close();
    });
  }

  beast::tcp_stream FStream;
  const TServing& FServing;
  beast::flat_buffer FBuffer;
  http::request_parser<http::string_body> FParser;
  http::response<http::string_body> FResponse;
};

}  // namespace

struct TPlainHttpServer::Impl {
  // Context is declared before Acceptor, so it is built before the acceptor that is bound to it
  // and destroyed after it.
  Impl(THandler handler, TPlainHttpLimits limits, std::string serverName)
      : Serving{std::move(handler), limits, std::move(serverName)}, Acceptor(Context) {}

  void Accept() {
    // Each completion re-arms the accept. A failed accept skips that connection and keeps
    // listening.
    Acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
      // operation_aborted arrives when CloseAcceptor cancels the pending accept; the loop must end
      // there and not re-arm on a closed acceptor.
      if (error == asio::error::operation_aborted || !Acceptor.is_open()) return;
      if (!error) std::make_shared<TSession>(std::move(socket), Serving)->Start();
      Accept();
    });
  }

  void CloseAcceptor() {
    beast::error_code ignored;
    Acceptor.close(ignored);
  }

  const TServing Serving;
  asio::io_context Context;
  tcp::acceptor Acceptor;
  std::thread Thread;
};

TPlainHttpServer::TPlainHttpServer(THandler handler, TPlainHttpLimits limits, std::string serverName)
    : FImpl(std::make_unique<Impl>(std::move(handler), limits, std::move(serverName))) {}

TPlainHttpServer::~TPlainHttpServer() { Stop(); }

bool TPlainHttpServer::Listen(const std::string& address, std::uint16_t port, std::string& error) {
  const std::string where = address + ":" + std::to_string(port);
  beast::error_code code;
  // An empty address binds every IPv4 interface, not IPv6.
  const auto ip = asio::ip::make_address(address.empty() ? "0.0.0.0" : address, code);
  if (code) {
    error = "cannot listen on " + where + ": not an IP address";
    return false;
  }
  // Closing any earlier acceptor first lets Listen be called again after Stop.
  FImpl->CloseAcceptor();
  const tcp::endpoint endpoint(ip, port);
  FImpl->Acceptor.open(endpoint.protocol(), code);
  // reuse_address lets a restarted server bind a port whose old connections are still in
  // TIME_WAIT.
  if (!code) FImpl->Acceptor.set_option(asio::socket_base::reuse_address(true), code);
  if (!code) FImpl->Acceptor.bind(endpoint, code);
  if (!code) FImpl->Acceptor.listen(asio::socket_base::max_listen_connections, code);
  if (code) {
    FImpl->CloseAcceptor();
    error = "cannot listen on " + where + ": " + code.message();
    return false;
  }
  // A context that was stopped or ran out of work does not run again until it is restarted.
  FImpl->Context.restart();
  FImpl->Accept();
  return true;
}

std::uint16_t TPlainHttpServer::Port() const {
  beast::error_code ignored;
  // After Listen with port 0, this reports the port the system picked.
  return FImpl->Acceptor.is_open() ? FImpl->Acceptor.local_endpoint(ignored).port() : 0;
}

void TPlainHttpServer::Start() {
  // A second Start while the thread exists is ignored; after Stop has joined it, Start makes a new
  // one.
  if (FImpl->Thread.joinable()) return;
  FImpl->Thread = std::thread([this] { FImpl->Context.run(); });
}

void TPlainHttpServer::Run() {
  asio::signal_set signals(FImpl->Context, SIGINT, SIGTERM);
  // A signal stops the context, so run returns and the acceptor is closed just below.
  signals.async_wait([this](beast::error_code, int) { FImpl->Context.stop(); });
  FImpl->Context.run();
  FImpl->CloseAcceptor();
}

void TPlainHttpServer::Stop() {
  FImpl->Context.stop();
  // Without a thread of its own, the acceptor belongs to whoever runs the
  // server (Run closes it) or to nobody yet.
  if (!FImpl->Thread.joinable()) return;
  // Joining first means the acceptor is closed only after the serving thread has stopped using it.
  FImpl->Thread.join();
  FImpl->CloseAcceptor();
}

}  // namespace kelvane
