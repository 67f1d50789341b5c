#pragma once

// A small plain-HTTP server for the side jobs that need one: the service's
// answers to ACME http-01 challenges and the reference certificate
// authority. One request per connection, answered and closed. The handler
// turns a request into a response and knows no socket; the server owns the
// connections and their limits: the size of the request head and body and
// the time a connection may take.
//
// Threading: every connection is served on the server's one thread (Start)
// or on the thread that calls Run, so the handler is never called twice at
// once; it must not block for long, as no other request is read meanwhile.
// Failure: Listen answers false with the reason; a request over a limit is
// answered with an error status (413 for the body, 431 for the head) and
// closed; a handler that throws is answered with 500. A connection that is
// closed or times out early is dropped without an answer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kelvane {

struct TPlainHttpRequest {
  std::string Method;
  std::string Target;  // as sent: path and query
  std::string Body;
  std::string Peer;    // the client's address, for logs
};

struct TPlainHttpResponse {
  int Status = 200;
  std::string ContentType = "text/plain; charset=us-ascii";
  std::string Body;
};

// What one connection may send and how long it may take. Every server sets
// its own: what it expects to receive decides them.
struct TPlainHttpLimits {
  std::size_t MaxHeaderSize = 8 * 1024;
  std::size_t MaxBodySize = 0;  // 0: a request has no body
  std::chrono::seconds TimeOut{10};  // for reading the request, and again for writing the answer
};

class TPlainHttpServer {
 public:
  using THandler = std::function<TPlainHttpResponse(const TPlainHttpRequest& request)>;

  // `serverName` goes into every answer's Server field ("" for none).
  TPlainHttpServer(THandler handler, TPlainHttpLimits limits, std::string serverName = "");
  // Stops.
  ~TPlainHttpServer();
  TPlainHttpServer(const TPlainHttpServer&) = delete;
  TPlainHttpServer& operator=(const TPlainHttpServer&) = delete;

  // Listens on an IPv4 or IPv6 address ("" for every IPv4 address) and port
  // (0 picks a free one). False with the reason when it cannot.
  bool Listen(const std::string& address, std::uint16_t port, std::string& error);

  // The port listened on; 0 when not listening.
  std::uint16_t Port() const;

  // Serves on a thread of its own until Stop.
  void Start();
  // Serves on the calling thread until Stop (from another thread) or until
  // the process receives SIGINT or SIGTERM.
  void Run();
  // Ends serving; Listen may start again. A server that served on its own
  // thread (Start) also stops listening; after Run, Run itself does.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> FImpl;
};

}  // namespace kelvane
