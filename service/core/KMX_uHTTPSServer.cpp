#include "KMX_uHTTPSServer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "KMX_uAcceptorShare.h"
#include "KMX_uHTTPSSession.h"
#include "KMX_uTLSContext.h"
#include "KMX_uWorkerPool.h"
#include "ucHeap.h"
#include "ucOpenFiles.h"
#include "ucResourceLimits.h"

namespace kelvane {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// Connections taken from the listening socket's queue in one go: under a
// flood the queue is emptied quickly, so a newcomer waits in the fair
// handshake turns rather than behind the flood in the kernel's queue, and
// the threads sharing the socket still get their part.
constexpr int AcceptBatch = 32;
// Pause before accepting again when the process has run out of descriptors.
constexpr std::chrono::milliseconds AcceptRetryDelay{50};
// Descriptors kept free for log files, the openssl runs and the like.
constexpr std::size_t ReservedDescriptors = 64;
// Once this many connections were open at one time, the heap's free pages go
// back to the system when the last connection has closed: each connection
// held TLS buffers while it was busy, which the C library would otherwise keep.
constexpr std::size_t HeapReturnConnections = 64;

// Accept errors of a process or system out of descriptors, buffers or memory,
// by their portable names (Winsock's numbers differ from errno's).
bool OutOfResources(const error_code& ec) {
  return ec && (ec == net::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == net::error::no_buffer_space || ec == net::error::no_memory);
}

// Each connection takes one descriptor. Those already open (logs, the I/O
// threads' own, the listening socket to come and its duplicate per further
// I/O thread) are not free, and a few stay spare for log files and the
// openssl runs.
void SetConnectionCaps(TConnectionConfig& config, std::size_t ioThreads) {
  const std::size_t descriptors = RaiseOpenFileLimit();
  const std::size_t inUse = CountOpenFiles() + ioThreads;
  const std::size_t spare = descriptors > inUse ? descriptors - inUse : 0;
  const std::size_t usable = spare > 2 * ReservedDescriptors ? spare - ReservedDescriptors : spare / 2;
  config.MaxConnections = std::max<std::size_t>(1, std::min(config.Settings.MaxConnections, usable));
  // Connections told to close may use up half of the spare descriptors
  // until their sockets are closed.
  config.MaxSockets = std::max(config.MaxConnections, spare - (spare - std::min(spare, config.MaxConnections)) / 2);
}

// The listening socket of one Start(), one per I/O thread: each thread
// accepts on a duplicate of the socket and runs what it accepted itself, so a
// connection is never handed from thread to thread. Its context's single
// thread runs the accept loop, so the acceptor needs no further guard.
struct TListener {
  TListener(net::io_context& io, std::shared_ptr<THandshakeQueue> handshakes,
            std::shared_ptr<const TConnectionConfig> config)
      : Executor(io.get_executor()),
        Acceptor(Executor),
        RetryTimer(Executor),
        Handshakes(std::move(handshakes)),
        Config(std::move(config)) {}

  net::io_context::executor_type Executor;
  tcp::acceptor Acceptor;
  net::steady_timer RetryTimer;
  const std::shared_ptr<THandshakeQueue> Handshakes;
  const std::shared_ptr<const TConnectionConfig> Config;
  // The peer of the connection the asynchronous accept takes.
  tcp::endpoint Peer;
};

// One I/O context per thread: a connection's handshake, reads, writes and
// timers all run on the thread that owns its context, with no locks and no
// hand-over between threads.
struct TIOThread {
  net::io_context Context{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> Guard;
  const std::shared_ptr<THandshakeQueue> Handshakes = std::make_shared<THandshakeQueue>(Context.get_executor());
  std::thread Thread;
};

// Everything the server's connections share.
struct TServerCore : IHTTPSSessionOwner {
  explicit TServerCore(THTTPHandler handler) : Handler(std::move(handler)) {}

  const THTTPHandler& RequestHandler() const final { return Handler; }
  const THTTPQuickHandler& QuickRequestHandler() const final { return QuickHandler; }
  void PostToConnectionThread(std::function<void()> task) final { Workers.Post(std::move(task)); }
  void Unregister(THTTPSSession& session) final;

  void EnsureIOThreads();
  // Listens on `endpoint` on the first I/O thread and on duplicates of its
  // socket on the others. False, with the socket's error, when the first
  // cannot listen.
  bool OpenListeners(const tcp::endpoint& endpoint, const std::shared_ptr<const TConnectionConfig>& config,
                     std::vector<std::shared_ptr<TListener>>& listeners, std::uint16_t& port, std::string& error);
  void Accept(const std::shared_ptr<TListener>& listener);
  void OnAccepted(const std::shared_ptr<TListener>& listener, tcp::socket socket, std::string peer);
  // Tells the oldest connection that is still in its handshake or waiting for
  // its request to close, and hands it back (to be released after the
  // registry lock). Call with the registry locked.
  std::shared_ptr<THTTPSSession> EvictOldestIdleLocked();

  const THTTPHandler Handler;
  // Set before Start(); see THTTPSServer::SetQuickHandler().
  THTTPQuickHandler QuickHandler;
  TWorkerPool Workers;

  // Start and Stop run one at a time.
  std::mutex ControlMutex;
  std::vector<std::shared_ptr<TListener>> Listeners;
  std::atomic<bool> Listening{false};
  std::atomic<std::uint16_t> Port{0};

  // Every live connection, oldest first. Declared before the I/O threads:
  // connections that die with their context still find it.
  std::mutex RegistryMutex;
  std::condition_variable RegistryChanged;
  TSessionRegistry Registry;
  // Connections not yet told to close; what the connection cap counts.
  std::size_t OpenConnections = 0;
  // Most live connections since the heap was last handed back.
  std::size_t PeakConnections = 0;

  std::vector<std::unique_ptr<TIOThread>> IOThreads;
};

void TServerCore::EnsureIOThreads() {
  if (!IOThreads.empty()) return;
  const unsigned count = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) {
    auto worker = std::make_unique<TIOThread>();
    worker->Guard.emplace(worker->Context.get_executor());
    worker->Thread = std::thread([context = &worker->Context] { context->run(); });
    IOThreads.push_back(std::move(worker));
  }
}

bool TServerCore::OpenListeners(const tcp::endpoint& endpoint, const std::shared_ptr<const TConnectionConfig>& config,
                                std::vector<std::shared_ptr<TListener>>& listeners, std::uint16_t& port,
                                std::string& error) {
  error_code ec;
  auto listener = std::make_shared<TListener>(IOThreads.front()->Context, IOThreads.front()->Handshakes, config);
  tcp::acceptor& acceptor = listener->Acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (!ec) port = acceptor.local_endpoint(ec).port();
  if (ec) {
    error = ec.message();
    return false;
  }
  listeners.push_back(listener);
  // The other I/O threads accept on duplicates of the same socket; without
  // one, the threads that have one accept for all.
  for (std::size_t i = 1; i < IOThreads.size(); ++i) {
    auto other = std::make_shared<TListener>(IOThreads[i]->Context, IOThreads[i]->Handshakes, config);
    if (!ShareAcceptor(acceptor, other->Acceptor)) break;
    other->Acceptor.non_blocking(true, ec);
    if (ec) break;
    listeners.push_back(std::move(other));
  }
  return true;
}

// Accepts a connection, then takes up to a batch of those already waiting
// without waiting (the socket does not block). The first one comes through
// the asynchronous accept, which each system serves its own way (Windows
// completes it through its completion port, where a wait for readiness on a
// listening socket is not dependable).
void TServerCore::Accept(const std::shared_ptr<TListener>& listener) {
  listener->Acceptor.async_accept(listener->Peer, [this, listener](const error_code& acceptError, tcp::socket first) {
    if (!listener->Acceptor.is_open()) return;
    error_code ec = acceptError;
    if (!ec) OnAccepted(listener, std::move(first), listener->Peer.address().to_string());
    for (int taken = 1; !ec && taken < AcceptBatch; ++taken) {
      // The peer's address comes with the connection: no further call.
      tcp::endpoint peer;
      tcp::socket socket(listener->Executor);
      listener->Acceptor.accept(socket, peer, ec);
      if (!ec) OnAccepted(listener, std::move(socket), peer.address().to_string());
    }
    // The queue is empty: the next connection is waited for.
    if (ec == net::error::would_block || ec == net::error::try_again) ec.clear();
    if (OutOfResources(ec)) {
      // Out of descriptors: free one from an idle connection and try again
      // shortly instead of spinning.
      std::shared_ptr<THTTPSSession> evicted;
      {
        std::lock_guard lock(RegistryMutex);
        evicted = EvictOldestIdleLocked();
      }
      evicted.reset();
      listener->RetryTimer.expires_after(AcceptRetryDelay);
      listener->RetryTimer.async_wait([this, listener](const error_code& error) {
        if (!error && listener->Acceptor.is_open()) Accept(listener);
      });
      return;
    }
    if (!listener->Acceptor.is_open()) return;
    // The next accept is started after the events that came meanwhile, so a
    // full batch leaves the rest for the next turn.
    net::post(listener->Executor, [this, listener] { Accept(listener); });
  });
}

void TServerCore::OnAccepted(const std::shared_ptr<TListener>& listener, tcp::socket socket, std::string peer) {
  std::shared_ptr<THTTPSSession> session;
  std::vector<std::shared_ptr<THTTPSSession>> evicted;
  {
    std::lock_guard lock(RegistryMutex);
    while (OpenConnections >= listener->Config->MaxConnections) {
      // Busy connections are never dropped; with no idle one to drop, the
      // newcomer is turned away.
      std::shared_ptr<THTTPSSession> victim = EvictOldestIdleLocked();
      if (!victim) break;
      evicted.push_back(std::move(victim));
    }
    if (OpenConnections < listener->Config->MaxConnections && Registry.size() < listener->Config->MaxSockets) {
      session = std::make_shared<THTTPSSession>(*this, listener->Config, listener->Handshakes, std::move(socket),
                                                std::move(peer));
      session->RegistryEntry = Registry.insert(Registry.end(), TSessionEntry{session.get(), session});
      ++OpenConnections;
      PeakConnections = std::max(PeakConnections, Registry.size());
    }
  }
  // Released outside the lock: a last reference ends in Unregister().
  evicted.clear();
  if (session) {
    session->Begin();
  } else {
    error_code ignored;
    socket.close(ignored);
  }
}

std::shared_ptr<THTTPSSession> TServerCore::EvictOldestIdleLocked() {
  // The registry lock keeps every listed session in being (its destructor
  // waits for the lock to take it off the list), so the checks read it through
  // the plain pointer. Only the one chosen is taken as a shared pointer, and
  // the caller lets go of it after the lock: a session whose last reference
  // ended here would wait for this very lock in its destructor.
  for (TSessionEntry& entry : Registry) {
    if (!entry.Session->Counted) continue;
    const TSessionState state = entry.Session->State();
    if (state != TSessionState::Handshake && state != TSessionState::ReadingRequest) continue;
    std::shared_ptr<THTTPSSession> victim = entry.Weak.lock();
    if (!victim) continue;
    victim->Counted = false;
    --OpenConnections;
    victim->Close();
    return victim;
  }
  return nullptr;
}

void TServerCore::Unregister(THTTPSSession& session) {
  bool returnHeap = false;
  {
    std::lock_guard lock(RegistryMutex);
    if (session.Counted) --OpenConnections;
    Registry.erase(session.RegistryEntry);
    if (Registry.empty() && PeakConnections >= HeapReturnConnections) {
      PeakConnections = 0;
      returnHeap = true;
    }
  }
  RegistryChanged.notify_all();
  if (returnHeap) ReturnFreeHeapMemory();
}

}  // namespace

struct THTTPSServer::Impl final : TServerCore {
  using TServerCore::TServerCore;
  std::function<void(SSL_CTX*)> ConfigureContext;
};

THTTPSServer::THTTPSServer(THTTPHandler handler) : FImpl(std::make_unique<Impl>(std::move(handler))) {}

THTTPSServer::~THTTPSServer() {
  Close();
  for (auto& worker : FImpl->IOThreads) {
    worker->Guard.reset();
    worker->Context.stop();
  }
  for (auto& worker : FImpl->IOThreads) worker->Thread.join();
}

bool THTTPSServer::Start(const THTTPSServerSettings& settings, const TTLSServerFiles& tls, std::string& error) {
  std::lock_guard control(FImpl->ControlMutex);
  error.clear();
  if (FImpl->Listening) {
    error = "The server is already listening.";
    return false;
  }
  std::shared_ptr<ssl::context> context;
  if (!LoadTLSContext(tls, context, error)) return false;
  if (FImpl->ConfigureContext) FImpl->ConfigureContext(context->native_handle());

  error_code ec;
  net::ip::address address = net::ip::address_v4::any();
  if (!settings.Address.empty()) {
    address = net::ip::make_address(settings.Address, ec);
    if (ec) {
      error = "'" + settings.Address + "' is not a valid IP address.";
      return false;
    }
  }

  FImpl->EnsureIOThreads();
  auto config = std::make_shared<TConnectionConfig>();
  config->Settings = settings;
  config->TLS = std::move(context);
  SetConnectionCaps(*config, FImpl->IOThreads.size());
  std::vector<std::shared_ptr<TListener>> listeners;
  std::uint16_t port = 0;
  if (!FImpl->OpenListeners(tcp::endpoint(address, settings.Port), config, listeners, port, error)) return false;
  FImpl->Workers.SetMaxThreads(settings.MaxHandlerThreads);
  FImpl->Listeners = listeners;
  FImpl->Port = port;
  FImpl->Listening = true;
  for (const std::shared_ptr<TListener>& each : listeners) {
    net::post(each->Executor, [impl = FImpl.get(), each] { impl->Accept(each); });
  }
  return true;
}

void THTTPSServer::Stop() {
  std::lock_guard control(FImpl->ControlMutex);
  if (!FImpl->Listening) return;
  const std::vector<std::shared_ptr<TListener>> listeners = std::exchange(FImpl->Listeners, {});
  FImpl->Listening = false;
  FImpl->Port = 0;

  for (const std::shared_ptr<TListener>& listener : listeners) {
    std::promise<void> closed;
    net::post(listener->Executor, [&closed, listener] {
      error_code ignored;
      listener->Acceptor.close(ignored);
      listener->RetryTimer.cancel();
      closed.set_value();
    });
    closed.get_future().wait();
  }

  const THTTPSSession* own = THTTPSSession::OnThisThread();
  const auto othersGone = [&] {
    return std::none_of(FImpl->Registry.begin(), FImpl->Registry.end(),
                        [own](const TSessionEntry& entry) { return entry.Session != own; });
  };
  std::vector<std::shared_ptr<THTTPSSession>> closing;
  {
    std::lock_guard lock(FImpl->RegistryMutex);
    for (TSessionEntry& entry : FImpl->Registry) {
      if (entry.Session == own) continue;
      if (std::shared_ptr<THTTPSSession> session = entry.Weak.lock()) {
        if (session->Counted) {
          session->Counted = false;
          --FImpl->OpenConnections;
        }
        session->Close();
        closing.push_back(std::move(session));
      }
    }
  }
  // Released outside the lock: a last reference ends in Unregister().
  closing.clear();
  std::unique_lock lock(FImpl->RegistryMutex);
  FImpl->RegistryChanged.wait_for(lock, listeners.front()->Config->Settings.TerminateWaitTime, othersGone);
}

void THTTPSServer::Close() {
  Stop();
  // Handlers still running after Stop()'s wait must end before the objects
  // they use go away; one of them may have started the listener again.
  FImpl->Workers.Close();
  Stop();
}

bool THTTPSServer::Active() const { return FImpl->Listening; }

void THTTPSServer::SetQuickHandler(THTTPQuickHandler quick) { FImpl->QuickHandler = std::move(quick); }

void THTTPSServer::SetConfigureContext(std::function<void(SSL_CTX*)> configure) {
  FImpl->ConfigureContext = std::move(configure);
}

std::uint16_t THTTPSServer::LocalPort() const { return FImpl->Port; }

}  // namespace kelvane
