#include "KMX_uHTTPSSession.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <exception>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <openssl/err.h>

#include "KMX_uHTTPResponse.h"
#include "KMX_uSocketBio.h"

namespace kelvane {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Clock = THTTPSSession::Clock;
using boost::system::error_code;

// After the response, the TLS close exchange gets this long at most.
constexpr std::chrono::milliseconds CloseTimeOut{2000};

// Answers up to this size leave in one send with the records around them;
// a larger one is written as OpenSSL makes its records, not copied again.
constexpr std::size_t MaxHeldAnswer = 64 * 1024;

// Bytes one read takes from OpenSSL at most; one buffer per I/O thread, so an
// idle connection holds no read buffer of its own.
constexpr std::size_t ReadChunk = 16 * 1024;

char* ThreadReadBuffer() {
  thread_local const std::unique_ptr<char[]> buffer(new char[ReadChunk]);
  return buffer.get();
}

// Transfer codings the reader understands: only "chunked", once and last
// (RFC 9112 6.1). Anything else must not be read by its Content-Length.
// Answers 0 when the field is fine, else the status to refuse with.
int CheckTransferEncoding(beast::string_view field) {
  std::string_view rest(field.data(), field.size());
  int chunked = 0;
  bool lastIsChunked = false;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view coding = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
    if (coding.empty()) continue;
    lastIsChunked = beast::iequals(beast::string_view(coding.data(), coding.size()), "chunked");
    if (!lastIsChunked) return 501;
    ++chunked;
  }
  return chunked == 1 && lastIsChunked ? 0 : 400;
}

// Whether chunked data the parser has not taken yet begins with the complete
// line of the last chunk ("0", perhaps extensions, CRLF), so that the rest is
// the trailer: header fields after the body.
bool BeginsWithLastChunk(std::string_view pending) {
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);
  const std::size_t end = pending.find_first_not_of('0');
  if (end == 0 || end == std::string_view::npos || std::isxdigit(static_cast<unsigned char>(pending[end]))) {
    return false;
  }
  return pending.find("\r\n", end) != std::string_view::npos;
}

bool SameCategory(const error_code& ec, http::error sample) {
  return ec.category() == http::make_error_code(sample).category();
}

// The session whose handler (or AfterSent work) runs on this thread.
thread_local const THTTPSSession* tCurrentSession = nullptr;

}  // namespace

void THandshakeQueue::Push(const std::string& source, std::shared_ptr<THTTPSSession> session) {
  if (FScheduled) return FTurns.Push(source, std::move(session));
  // The queue is idle: this step runs at once, and the steps that come until
  // the thread has looked for new events again wait their turn.
  FScheduled = true;
  net::post(FExecutor, [self = shared_from_this()] { self->RunNext(); });
  session->HandshakeTurn();
}

// One step per run, and the next run posted behind the events that arrived
// meanwhile: a new connection's first step is queued (and so ranked) before
// the flood's next one is taken.
void THandshakeQueue::RunNext() {
  if (FTurns.Empty()) {
    FScheduled = false;
    return;
  }
  if (std::optional<std::shared_ptr<THTTPSSession>> next = FTurns.Pop()) (*next)->HandshakeTurn();
  net::post(FExecutor, [self = shared_from_this()] { self->RunNext(); });
}

THTTPSSession::THTTPSSession(IHTTPSSessionOwner& owner, std::shared_ptr<const TConnectionConfig> config,
                             std::shared_ptr<THandshakeQueue> handshakes, tcp::socket socket, std::string peer)
    : FOwner(owner),
      FConfig(std::move(config)),
      FHandshakes(std::move(handshakes)),
      FSocket(std::move(socket)),
      FDeadline(FSocket.get_executor()),
      FHold(FSocket.get_executor()),
      FEndOfLife(Clock::now() + FConfig->Settings.SessionTimeOut),
      FPeer(std::move(peer)) {}

THTTPSSession::~THTTPSSession() { FOwner.Unregister(*this); }

const THTTPSSession* THTTPSSession::OnThisThread() { return tCurrentSession; }

void THTTPSSession::Begin() {
  net::dispatch(FSocket.get_executor(), [self = shared_from_this()] { self->Open(); });
}

void THTTPSSession::Close() {
  FClosed = true;
  net::post(FSocket.get_executor(), [self = shared_from_this()] { self->CloseSocket(); });
}

void THTTPSSession::RunHandler(const THTTPRequest& request) {
  if (FClosed) return;
  tCurrentSession = this;
  THTTPResponse response;
  bool failed = false;
  std::string out = Answer(request, response, FOwner.RequestHandler(), failed);
  // Shared with the I/O thread, which may still be inside set_value() when
  // this thread wakes up.
  std::shared_ptr<std::promise<void>> written;
  std::future<void> done;
  if (response.AfterSent) {
    written = std::make_shared<std::promise<void>>();
    done = written->get_future();
  }
  net::post(FSocket.get_executor(), [self = shared_from_this(), out = std::move(out), written,
                                      holdUntil = response.HoldUntil]() mutable {
    self->FOut = std::move(out);
    self->FWritten = std::move(written);
    self->FHoldUntil = holdUntil;
    self->WriteWhenDue();
  });
  if (response.AfterSent) {
    done.wait();
    try {
      response.AfterSent();
    } catch (...) {
      // The answer is gone already; there is no one left to tell.
    }
  }
  tCurrentSession = nullptr;
}

// Also the end of every failed step: once the socket is closed, OpenSSL is
// never asked to read or write again (its descriptor number may already
// belong to another connection).
void THTTPSSession::CloseSocket() {
  LeaveHandshakes();
  error_code ignored;
  FDeadline.cancel();
  FHold.cancel();
  FSocket.close(ignored);
  if (FWritten) std::exchange(FWritten, nullptr)->set_value();
}

// One timer per phase rather than one per read or write: when it fires the
// socket is closed, and whatever wait is pending ends with an error.
void THTTPSSession::SetDeadline(Clock::time_point deadline) {
  FDeadline.expires_at(deadline);
  FDeadline.async_wait([self = shared_from_this()](const error_code& ec) {
    if (!ec) self->CloseSocket();
  });
}

THTTPSSession::Clock::time_point THTTPSSession::ReadDeadline() const {
  return std::min(FEndOfLife, FAcceptedAt + FConfig->Settings.RequestTimeOut);
}

// OpenSSL could not go on without the socket: wait until it can, then run
// the step again.
void THTTPSSession::WaitFor(int sslError, TStep step) {
  const auto type = sslError == SSL_ERROR_WANT_WRITE ? tcp::socket::wait_write : tcp::socket::wait_read;
  FSocket.async_wait(type, [self = shared_from_this(), step](const error_code& ec) {
    if (ec || !self->SocketOpen() || self->FClosed) return self->CloseSocket();
    if (step == &THTTPSSession::Handshake) return self->QueueHandshake();
    (self.get()->*step)();
  });
}

// The SSL_get_error() of a failed call (each call starts with the thread's
// error queue empty, as SSL_get_error() needs), with the queue left empty
// for the next connection on this thread.
int THTTPSSession::FailureOf(int result) {
  const int error = ::SSL_get_error(FSsl.get(), result);
  if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) ::ERR_clear_error();
  return error;
}

void THTTPSSession::Open() {
  error_code ec;
  FSocket.set_option(tcp::no_delay(true), ec);
  if (FClosed) return CloseSocket();
  FSocket.non_blocking(true, ec);
  FSsl.reset(::SSL_new(FConfig->TLS->native_handle()));
  BIO* bio = FSsl ? NewSocketBio(FSocket.native_handle()) : nullptr;
  if (ec || bio == nullptr) {
    ::ERR_clear_error();
    return CloseSocket();
  }
  ::SSL_set_bio(FSsl.get(), bio, bio);
  FBio = bio;
  ::SSL_set_accept_state(FSsl.get());
  SetDeadline(ReadDeadline());
  FHandshakes->Join(FPeer);
  FInHandshakes = true;
  QueueHandshake();
}

void THTTPSSession::QueueHandshake() { FHandshakes->Push(FPeer, shared_from_this()); }

void THTTPSSession::HandshakeTurn() {
  if (FClosed || !SocketOpen()) return CloseSocket();
  Handshake();
}

void THTTPSSession::LeaveHandshakes() {
  if (!FInHandshakes) return;
  FInHandshakes = false;
  FHandshakes->Leave(FPeer);
}

void THTTPSSession::Handshake() {
  ::ERR_clear_error();
  const int result = ::SSL_do_handshake(FSsl.get());
  if (result != 1) {
    const int error = FailureOf(result);
    return MustWait(error) ? WaitFor(error, &THTTPSSession::Handshake) : CloseSocket();
  }
  LeaveHandshakes();
  // The server's user may end a connection with its handshake (one that
  // carries no HTTP).
  const auto& closeAfterHandshake = FConfig->Settings.CloseAfterHandshake;
  if (FClosed || (closeAfterHandshake && closeAfterHandshake(FSsl.get()))) return CloseSocket();
  FState = TSessionState::ReadingRequest;
  FParser.emplace();
  FParser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(FConfig->Settings.HeaderLimit, UINT32_MAX)));
  FParser->body_limit(FConfig->Settings.BodyLimit);
  ReadRequest();
}

void THTTPSSession::ReadRequest() {
  char* buffer = ThreadReadBuffer();
  for (;;) {
    ::ERR_clear_error();
    const int result = ::SSL_read(FSsl.get(), buffer, static_cast<int>(ReadChunk));
    if (result <= 0) {
      const int error = FailureOf(result);
      if (MustWait(error)) return WaitFor(error, &THTTPSSession::ReadRequest);
      // The client closed or broke the connection: there is no one to answer.
      return OnReadError(FPending.empty() && !FParser->got_some() ? http::error::end_of_stream
                                                                  : http::error::partial_message);
    }
    const std::size_t waiting = FPending.size();
    FPending.append(buffer, static_cast<std::size_t>(result));
    // Bytes the parser left are the start of a line it cannot finish yet
    // (the header, a chunk-size line, the trailer): without a line feed
    // among the new bytes it would only scan them again, so each byte is
    // looked at once however the client splits its request.
    if (waiting > 0 && std::memchr(buffer, '\n', static_cast<std::size_t>(result)) == nullptr) {
      if (!WithinLimits()) return;
      continue;
    }
    if (!ParsePending()) return;
  }
}

// Hands what has arrived to the parser. False when reading stops: the
// request is complete or was answered, or the go-ahead for its body is
// being sent. What the parser cannot take yet (an incomplete header) stays.
bool THTTPSSession::ParsePending() {
  std::size_t used = 0;
  while (used < FPending.size()) {
    error_code ec;
    const std::size_t taken = FParser->put(net::buffer(FPending.data() + used, FPending.size() - used), ec);
    used += taken;
    if (ec == http::error::need_more) break;
    if (ec) {
      OnReadError(ec);
      return false;
    }
    if (!FHeaderChecked && FParser->is_header_done()) {
      FHeaderChecked = true;
      const TAfterHeader next = CheckHeader();
      if (next == TAfterHeader::Answered) return false;
      if (next == TAfterHeader::SendContinue) {
        FPending.erase(0, used);
        SendContinue();
        return false;
      }
    }
    if (FParser->is_done()) {
      std::string().swap(FPending);
      Dispatch();
      return false;
    }
    if (taken == 0) break;
  }
  FPending.erase(0, used);
  if (FPending.empty()) std::string().swap(FPending);
  return WithinLimits();
}

// What one request may hold in memory: its header and its body. The
// parser's own limits cover header fields and chunk data, not a chunk-size
// line or a trailer that never ends. False, with the refusal under way,
// when the request holds more.
bool THTTPSSession::WithinLimits() {
  const THTTPSServerSettings& limits = FConfig->Settings;
  if (!FParser->is_header_done()) {
    if (FPending.size() <= limits.HeaderLimit) return true;
    OnReadError(http::error::header_limit);
    return false;
  }
  if (FPending.size() + FParser->get().body().size() <= limits.HeaderLimit + limits.BodyLimit) return true;
  OnReadError(BeginsWithLastChunk(FPending) ? http::error::header_limit : http::error::body_limit);
  return false;
}

THTTPSSession::TAfterHeader THTTPSSession::CheckHeader() {
  const auto& fields = FParser->get();
  const http::verb method = fields.method();
  const bool more = method == http::verb::delete_ || method == http::verb::put || method == http::verb::patch;
  const beast::string_view target = fields.target();
  const auto& moreAt = FConfig->Settings.MoreMethodsAt;
  const bool opened = more && moreAt && moreAt(std::string_view(target.data(), target.size()));
  if (method != http::verb::get && method != http::verb::head && method != http::verb::post && !opened) {
    Respond(PlainTextResponse(405, "Method not allowed.", "Allow: GET, HEAD, POST\r\n"));
    return TAfterHeader::Answered;
  }
  if (fields.find(http::field::transfer_encoding) != fields.end()) {
    const int status = CheckTransferEncoding(fields[http::field::transfer_encoding]);
    if (status != 0) {
      Respond(status == 501 ? PlainTextResponse(501, "Transfer coding not implemented.")
                            : PlainTextResponse(400, "Bad request."));
      return TAfterHeader::Answered;
    }
  }
  const boost::optional<std::uint64_t> length = FParser->content_length();
  if (length && *length > FConfig->Settings.BodyLimit) {
    OnReadError(http::error::body_limit);
    return TAfterHeader::Answered;
  }
  // A client that asks before sending its body gets the go-ahead; a body
  // over the limit has been refused above already.
  if (!FParser->is_done() && beast::iequals(fields[http::field::expect], "100-continue")) {
    return TAfterHeader::SendContinue;
  }
  return TAfterHeader::Read;
}

void THTTPSSession::SendContinue() {
  FOut.assign(ContinueResponse, sizeof ContinueResponse - 1);
  FAfterWrite = &THTTPSSession::AfterContinue;
  FOutSent = 0;
  WriteOut();
}

void THTTPSSession::AfterContinue() {
  std::string().swap(FOut);
  if (ParsePending()) ReadRequest();
}

void THTTPSSession::OnReadError(const error_code& ec) {
  std::string().swap(FPending);
  if (FClosed) return CloseSocket();
  if (ec == http::error::body_limit) return Respond(PlainTextResponse(413, "Request body too large."));
  if (ec == http::error::header_limit) return Respond(PlainTextResponse(431, "Request header too large."));
  // A client that went away or timed out gets no answer; one that sent
  // something that is not HTTP is told so.
  if (SameCategory(ec, http::error::bad_target) && ec != http::error::end_of_stream &&
      ec != http::error::partial_message && ec != http::error::need_more) {
    return Respond(PlainTextResponse(400, "Bad request."));
  }
  CloseSocket();
}

// Runs a handler and formats its answer. An exception that leaves it is
// answered 500 with a generic text; its message goes to the error sink.
template <class THandlerCall>
std::string THTTPSSession::Answer(const THTTPRequest& request, THTTPResponse& response, const THandlerCall& handler,
                                  bool& failed) {
  const bool headOnly = request.Method == THTTPMethod::Head;
  const char* failure = nullptr;
  failed = true;
  try {
    handler(request, response);
    failed = false;
    return FormatResponse(response.StatusCode, response.ContentType, response.Body, headOnly,
                          HeaderLines(response.Headers), response.Scripts);
  } catch (const std::exception& e) {
    ReportError(e.what());
  } catch (...) {
    failure = "Unknown error.";
  }
  if (failure) ReportError(failure);
  response.HoldUntil = {};
  return FormatResponse(500, "text/plain; charset=ISO-8859-1", InternalErrorText, headOnly);
}

void THTTPSSession::ReportError(std::string_view message) {
  if (!FConfig->Settings.ErrorSink) return;
  try {
    FConfig->Settings.ErrorSink(message);
  } catch (...) {
    // The sink's own failure must not cost the client its answer.
  }
}

// The request is complete. What the quick handler answers leaves from this
// thread at once; the rest goes to a connection thread.
void THTTPSSession::Dispatch() {
  FState = TSessionState::Handling;
  FDeadline.cancel();
  THTTPRequest request;
  try {
    request = BuildRequest();
  } catch (const std::exception& e) {
    ReportError(e.what());
    FParser.reset();
    return Respond(FormatResponse(500, "text/plain; charset=ISO-8859-1", InternalErrorText, false));
  }
  FParser.reset();
  if (const THTTPQuickHandler& quick = FOwner.QuickRequestHandler()) {
    THTTPResponse response;
    bool answered = false;
    bool failed = false;
    std::string out = Answer(
        request, response, [&](const THTTPRequest&, THTTPResponse& a) { answered = quick(request, a); },
        failed);
    if (answered || failed) {
      FOut = std::move(out);
      FHoldUntil = response.HoldUntil;
      return WriteWhenDue();
    }
  }
  FOwner.PostToConnectionThread([self = shared_from_this(), request = std::move(request)] { self->RunHandler(request); });
}

THTTPRequest THTTPSSession::BuildRequest() {
  http::request<http::string_body>& message = FParser->get();
  THTTPRequest request;
  switch (message.method()) {
    case http::verb::head: request.Method = THTTPMethod::Head; break;
    case http::verb::post: request.Method = THTTPMethod::Post; break;
    case http::verb::delete_: request.Method = THTTPMethod::Delete; break;
    case http::verb::put: request.Method = THTTPMethod::Put; break;
    case http::verb::patch: request.Method = THTTPMethod::Patch; break;
    default: request.Method = THTTPMethod::Get; break;
  }
  const beast::string_view target = message.target();
  SplitRequestTarget(std::string_view(target.data(), target.size()), request.Document, request.Query);
  // Fields come from a posted form only: a password in the address would
  // stay in browser histories and proxy logs, and a GET must not act.
  const beast::string_view contentType = message[http::field::content_type];
  const bool form = IsURLEncodedForm(std::string_view(contentType.data(), contentType.size()));
  if (request.Method == THTTPMethod::Post && form) ParseURLEncodedFields(message.body(), request.Fields);
  if (!form) request.Body = std::move(message.body());
  request.PeerAddress = FPeer;
  const auto copy = [](beast::string_view value) { return std::string(value.data(), value.size()); };
  request.Host = copy(message[http::field::host]);
  request.Origin = copy(message[http::field::origin]);
  request.SecFetchSite = copy(message["Sec-Fetch-Site"]);
  request.Authorization = copy(message[http::field::authorization]);
  request.AuthToken = copy(message["X-Auth-Token"]);
  request.ContentType = copy(contentType);
  request.HasCookie = message.find(http::field::cookie) != message.end();
  return request;
}

// On the I/O thread: a held answer waits on a timer, not on a thread.
void THTTPSSession::WriteWhenDue() {
  if (FClosed || !SocketOpen()) return CloseSocket();
  if (FHoldUntil <= Clock::now()) return Write();
  FHold.expires_at(std::min(FHoldUntil, FEndOfLife));
  FHold.async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec || self->FClosed || !self->SocketOpen()) return self->CloseSocket();
    self->Write();
  });
}

void THTTPSSession::Respond(std::string text) {
  FOut = std::move(text);
  Write();
}

// A client that does not take its answer within the request time-out is
// dropped: the deadline closes the socket under a pending write.
void THTTPSSession::Write() {
  FState = TSessionState::Writing;
  const Clock::time_point deadline = std::min(FEndOfLife, Clock::now() + FConfig->Settings.RequestTimeOut);
  if (FClosed || deadline <= Clock::now()) return CloseSocket();
  SetDeadline(deadline);
  FAfterWrite = &THTTPSSession::OnWritten;
  FOutSent = 0;
  if (FOut.size() <= MaxHeldAnswer) HoldSocketBioWrites(FBio);
  // A TLS 1.3 client gets its ticket for resuming later with the answer
  // rather than on its own after the handshake (the context sends none
  // then): one send less, and none for a client that never asks anything.
  if (::SSL_version(FSsl.get()) == TLS1_3_VERSION) ::SSL_new_session_ticket(FSsl.get());
  WriteOut();
}

void THTTPSSession::WriteOut() {
  while (FOutSent < FOut.size()) {
    const std::size_t chunk = std::min<std::size_t>(FOut.size() - FOutSent, 1 << 30);
    ::ERR_clear_error();
    const int result = ::SSL_write(FSsl.get(), FOut.data() + FOutSent, static_cast<int>(chunk));
    if (result <= 0) {
      const int error = FailureOf(result);
      return MustWait(error) ? WaitFor(error, &THTTPSSession::WriteOut) : CloseSocket();
    }
    FOutSent += static_cast<std::size_t>(result);
  }
  (this->*FAfterWrite)();
}

// All of the answer is with OpenSSL: close_notify follows it, and what was
// held leaves together.
void THTTPSSession::OnWritten() {
  std::string().swap(FOut);
  if (FClosed) return CloseSocket();
  if (!FShutdownSent) {
    ::ERR_clear_error();
    const int result = ::SSL_shutdown(FSsl.get());
    if (result < 0) {
      const int error = FailureOf(result);
      return MustWait(error) ? WaitFor(error, &THTTPSSession::OnWritten) : CloseSocket();
    }
    FShutdownSent = true;
  }
  SendHeld();
}

void THTTPSSession::SendHeld() {
  bool wouldBlock = false;
  if (!SendHeldWrites(FBio, wouldBlock)) {
    return wouldBlock ? WaitFor(SSL_ERROR_WANT_WRITE, &THTTPSSession::SendHeld) : CloseSocket();
  }
  if (FWritten) std::exchange(FWritten, nullptr)->set_value();
  // Give the client a moment to say it is done too; this also lets a client
  // still sending (a refused body) read its answer before the connection
  // goes.
  FState = TSessionState::Closing;
  SetDeadline(std::min(FEndOfLife, Clock::now() + std::min(CloseTimeOut, FConfig->Settings.RequestTimeOut)));
  DrainUntilClosed();
}

// Whatever the client still sends is read and dropped until its own
// close_notify or the end of the stream.
void THTTPSSession::DrainUntilClosed() {
  char* buffer = ThreadReadBuffer();
  for (;;) {
    ::ERR_clear_error();
    const int result = ::SSL_read(FSsl.get(), buffer, static_cast<int>(ReadChunk));
    if (result > 0) continue;
    const int error = FailureOf(result);
    return MustWait(error) ? WaitFor(error, &THTTPSSession::DrainUntilClosed) : CloseSocket();
  }
}

}  // namespace kelvane
