#include "ucSocket.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

#include "ucSocketSystem.h"

namespace kelvane {

namespace sys = socket_system;

namespace {

// The sockets of one thread that asked for notifications, by a number that is
// never reused, so a handler that closes or destroys a socket cannot leave a
// dangling entry behind for the rest of a dispatch pass.
struct TSocketRegistry {
  std::map<std::uint64_t, TPlatformSocket::Impl*> Sockets;
  std::uint64_t LastId = 0;
};

TSocketRegistry& ThreadRegistry() {
  thread_local TSocketRegistry registry;
  return registry;
}

bool IsInvalidDomain(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!name.empty() && name.back() == '.') {
    name.pop_back();
  }
  const std::string suffix = ".invalid";
  return name == "invalid" ||
         (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0);
}

// A failed call's result; a call that would block is no error.
TSocketIo FailedIo(int error) {
  TSocketIo result;
  result.Count = -1;
  result.WouldBlock = sys::IsWouldBlock(error);
  result.Error = result.WouldBlock ? 0 : error;
  return result;
}

}  // namespace

struct TPlatformSocket::Impl {
  sys::THandle Handle = sys::NoHandle;
  std::uint64_t Id = 0;
  TSocketRegistry* Registry = nullptr;
  TSocketNotificationHandler Handler;
  bool Started = false;     // Connect has been called
  bool Connecting = false;  // the connect notification is still due
  bool ReadArmed = false;
  bool WriteArmed = false;
  bool Finished = false;    // no further notifications (closed or failed)

  ~Impl() { Close(); }

  void Unregister() {
    if (Registry != nullptr) {
      Registry->Sockets.erase(Id);
      Registry = nullptr;
    }
  }

  void Close() {
    Unregister();
    if (Handle != sys::NoHandle) {
      sys::Close(Handle);
      Handle = sys::NoHandle;
    }
    Handler = nullptr;
    Started = Connecting = ReadArmed = WriteArmed = Finished = false;
  }
};

namespace {

TPlatformSocket::Impl* FindSocket(std::uint64_t id) {
  auto& sockets = ThreadRegistry().Sockets;
  const auto found = sockets.find(id);
  return found == sockets.end() ? nullptr : found->second;
}

// The handler is copied first: it may close or destroy its own socket.
void Notify(TPlatformSocket::Impl& socket, TSocketNotification notification, int error) {
  const TSocketNotificationHandler handler = socket.Handler;
  if (handler) {
    handler(notification, error);
  }
}

void Dispatch(std::uint64_t id, const sys::TWatch& seen) {
  TPlatformSocket::Impl* socket = FindSocket(id);
  if (socket == nullptr) {
    return;
  }
  if (socket->Connecting) {
    const int error = sys::ConnectOutcome(socket->Handle, seen.Failed);
    socket->Connecting = false;
    if (error != 0) {
      socket->Finished = true;
      Notify(*socket, TSocketNotification::Connect, error);
      return;
    }
    socket->WriteArmed = true;
    Notify(*socket, TSocketNotification::Connect, 0);
    socket = FindSocket(id);
    if (socket != nullptr && socket->WriteArmed) {
      socket->WriteArmed = false;
      Notify(*socket, TSocketNotification::Write, 0);
    }
    // Data that is already waiting is announced on the next pass.
    return;
  }
  if (seen.Writable && socket->WriteArmed) {
    socket->WriteArmed = false;
    Notify(*socket, TSocketNotification::Write, 0);
    socket = FindSocket(id);
    if (socket == nullptr) {
      return;
    }
  }
  if (socket->ReadArmed && (seen.Readable || seen.Failed)) {
    // A look at the next byte tells data from the peer's close, and a close
    // is announced only once everything before it has been read.
    const sys::TCall peeked = sys::Peek(socket->Handle);
    if (peeked.Result > 0) {
      socket->ReadArmed = false;
      Notify(*socket, TSocketNotification::Read, 0);
    } else if (peeked.Result == 0) {
      socket->Finished = true;
      Notify(*socket, TSocketNotification::Close, 0);
    } else if (!sys::IsWouldBlock(peeked.Error)) {
      socket->Finished = true;
      Notify(*socket, TSocketNotification::Close, peeked.Error);
    }
    return;
  }
  if (seen.Failed) {
    // A broken connection whose handler has not read yet: stop watching for
    // writability, or the wait would report the error again at once,
    // forever. The next send or receive reports the failure.
    socket->WriteArmed = false;
  }
}

}  // namespace

bool StartSocketLibrary() {
  return sys::Start();
}

bool LookupName(const std::string& hostName, TIPv4Address& address) {
  if (hostName.empty() || IsInvalidDomain(hostName) || !sys::Start()) {
    return false;
  }
  const std::vector<TIPv4Address> addresses = sys::Resolve(hostName);
  if (addresses.empty()) {
    return false;
  }
  address = addresses.front();
  return true;
}

bool ParseIPv4(const std::string& text, TIPv4Address& address) {
  // Four decimal numbers up to 255, without leading zeros (which some readers
  // take for octal) or anything around them.
  TIPv4Address parsed;
  std::size_t at = 0;
  for (std::size_t part = 0; part < parsed.Octets.size(); ++part) {
    if (part > 0 && (at >= text.size() || text[at++] != '.')) {
      return false;
    }
    const std::size_t start = at;
    unsigned value = 0;
    while (at < text.size() && at - start < 3 && std::isdigit(static_cast<unsigned char>(text[at]))) {
      value = value * 10 + static_cast<unsigned>(text[at++] - '0');
    }
    const std::size_t digits = at - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) {
      return false;
    }
    parsed.Octets[part] = static_cast<std::uint8_t>(value);
  }
  if (at != text.size()) {
    return false;
  }
  address = parsed;
  return true;
}

std::string FormatIPv4(const TIPv4Address& address) {
  const auto& o = address.Octets;
  return std::to_string(o[0]) + "." + std::to_string(o[1]) + "." + std::to_string(o[2]) + "." +
         std::to_string(o[3]);
}

void ProcessSocketNotifications(int timeoutMs) {
  std::vector<sys::TWatch> watched;
  std::vector<std::uint64_t> ids;
  for (const auto& [id, socket] : ThreadRegistry().Sockets) {
    if (!socket->Started || socket->Finished) {
      continue;
    }
    sys::TWatch watch;
    watch.Handle = socket->Handle;
    watch.Connect = socket->Connecting;
    watch.Read = !socket->Connecting && socket->ReadArmed;
    watch.Write = !socket->Connecting && socket->WriteArmed;
    if (watch.Connect || watch.Read || watch.Write) {
      watched.push_back(watch);
      ids.push_back(id);
    }
  }
  sys::Wait(watched, std::max(timeoutMs, 0));
  for (std::size_t i = 0; i < watched.size(); ++i) {
    if (watched[i].Readable || watched[i].Writable || watched[i].Failed) {
      Dispatch(ids[i], watched[i]);
    }
  }
}

TPlatformSocket::TPlatformSocket() : FImpl(std::make_unique<Impl>()) {}

TPlatformSocket::~TPlatformSocket() = default;

bool TPlatformSocket::Create() {
  Close();
  if (!sys::Start()) {
    return false;
  }
  FImpl->Handle = sys::Open();
  return FImpl->Handle != sys::NoHandle;
}

bool TPlatformSocket::IsOpen() const {
  return FImpl->Handle != sys::NoHandle;
}

bool TPlatformSocket::Select(TSocketNotificationHandler handler) {
  if (FImpl->Handle == sys::NoHandle || !sys::MakeNonBlocking(FImpl->Handle)) {
    return false;
  }
  FImpl->Unregister();
  auto& registry = ThreadRegistry();
  FImpl->Id = ++registry.LastId;
  FImpl->Registry = &registry;
  registry.Sockets[FImpl->Id] = FImpl.get();
  FImpl->Handler = std::move(handler);
  FImpl->ReadArmed = true;
  return true;
}

TSocketIo TPlatformSocket::Connect(const TIPv4Address& address, std::uint16_t port) {
  int error = 0;
  if (!sys::StartConnect(FImpl->Handle, address, port, error)) {
    TSocketIo result = FailedIo(error);
    result.Error = error;
    return result;
  }
  // Even a connection made at once is announced by the connect notification,
  // so callers see one order of events.
  FImpl->Started = true;
  FImpl->Connecting = true;
  return {};
}

TSocketIo TPlatformSocket::Receive(char* buffer, std::size_t size) {
  FImpl->ReadArmed = true;
  const sys::TCall received = sys::Receive(FImpl->Handle, buffer, size);
  if (received.Result < 0) {
    return FailedIo(received.Error);
  }
  TSocketIo result;
  result.Count = received.Result;
  return result;
}

TSocketIo TPlatformSocket::Send(const char* data, std::size_t size) {
  const sys::TCall sent = sys::Send(FImpl->Handle, data, size);
  if (sent.Result < 0) {
    const TSocketIo result = FailedIo(sent.Error);
    if (result.WouldBlock) {
      FImpl->WriteArmed = true;
    }
    return result;
  }
  TSocketIo result;
  result.Count = sent.Result;
  return result;
}

bool TPlatformSocket::LocalEndpoint(TIPv4Address& address, std::uint16_t& port) const {
  return FImpl->Handle != sys::NoHandle && sys::LocalEndpoint(FImpl->Handle, address, port);
}

void TPlatformSocket::Close() {
  FImpl->Close();
}

}  // namespace kelvane
