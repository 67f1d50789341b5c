/*
 * Tests TSocketClient against the loopback server. Open starts the connection, and OnOpen, OnRead,
 * OnClose, OnFailure and OnException are delivered only while ProcessSocketNotifications runs on
 * the test's thread, which PumpUntil does in 10 ms slices. The tests cover the exceptions Open
 * throws for bad hosts, the event order, data containing zero bytes, a refused connection, and a
 * throwing handler that is reported through OnException without stopping later events.
 */
#include "ucSocketClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "LoopbackHttpServer.h"
#include "ucSocket.h"
#include "ucSocketErrors.h"

namespace kelvane {
namespace {

using testing::TLoopbackHttpServer;
using testing::TServerScript;

// Runs the notifications of this thread until done() holds or 10 s passed.
bool PumpUntil(const std::function<bool()>& done) {
  // The 10 s deadline makes a hung case fail rather than block. done() is checked once more after
  // the loop, so a result reached on the last pass counts.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    ProcessSocketNotifications(10);
  }
  return done();
}

// Sets only the name and the port; the address is left as it is.
void Target(TSocketClient& client, std::uint16_t port) {
  client.SocketHost().SetHostName("127.0.0.1");
  client.SocketHost().SetPort(port);
}

TEST(TSocketClientTest, OpenRejectsHostsItCannotReach) {
  struct TCase {
    const char* HostName;
    const char* Address;
    const char* Message;
    bool IsArpError;
  };
  // A name that does not resolve throws EARPError. An empty name and address, or an address with
  // an octet over 255, throws ESocketError. The connection stays inactive in every case.
  const TCase cases[] = {
      {"nohost.invalid", "", "Can't find host nohost.invalid", true},
      {"", "", "No Address!", false},
      {"", "300.1.2.3", "Invalid address!", false},
  };
  for (const auto& c : cases) {
    TSocketClient client;
    client.SocketHost().SetHostName(c.HostName);
    client.SocketHost().SetAddress(c.Address);
    client.SocketHost().SetPort(80);
    try {
      client.Open();
      ADD_FAILURE() << "no exception for " << c.Message;
    } catch (const EARPError& e) {
      EXPECT_TRUE(c.IsArpError) << e.what();
      EXPECT_STREQ(e.what(), c.Message);
    } catch (const ESocketError& e) {
      EXPECT_FALSE(c.IsArpError) << e.what();
      EXPECT_STREQ(e.what(), c.Message);
    }
    EXPECT_FALSE(client.Connection().Active());
  }
}

TEST(TSocketClientTest, EventsFollowTheConnectionInOrder) {
  TServerScript script;
  script.Pieces = {"first ", "second"};
  script.PieceDelay = std::chrono::milliseconds(20);
  TLoopbackHttpServer server(script);

  TSocketClient client;
  Target(client, server.Port());
  std::vector<std::string> events;
  std::string received;
  std::string localAddress;
  std::uint16_t localPort = 0;
  client.OnOpen = [&](TSocketClient& sender) {
    events.push_back("open");
    localAddress = sender.Connection().LocalAddress();
    localPort = sender.Connection().LocalPort();
    // The request goes out from OnOpen, the first point at which the connection can carry data.
    sender.SendLine("GET / HTTP/1.0\r\n\r\n");
  };
  client.OnRead = [&](TSocketClient& sender) {
    events.push_back("read");
    received += sender.ReadLine();
  };
  client.OnClose = [&](TSocketClient&) { events.push_back("close"); };
  client.Open();
  EXPECT_TRUE(client.Connection().Active());

  ASSERT_TRUE(PumpUntil([&] { return !events.empty() && events.back() == "close"; }));
  EXPECT_EQ(received, "first second");
  // Open, one read or more (the two pieces may arrive together on a busy
  // machine), close.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), "open");
  EXPECT_TRUE(std::all_of(events.begin() + 1, events.end() - 1, [](const std::string& e) { return e == "read"; }));
  EXPECT_EQ(localAddress, "127.0.0.1");
  EXPECT_NE(localPort, 0);
  EXPECT_FALSE(client.Connection().Active());
  EXPECT_EQ(client.Connection().LocalAddress(), "");
  EXPECT_EQ(server.Received(), "GET / HTTP/1.0\r\n\r\n");

  // A closed connection sends nothing and reports the whole text as taken.
  client.SendLine("late");
  // After the close, SendLine reports all 4 bytes of "late" as sent although nothing goes out, and
  // ReadLine returns an empty string.
  EXPECT_EQ(client.Connection().BytesSent(), 4);
  EXPECT_EQ(client.ReadLine(), "");
}

TEST(TSocketClientTest, UnreadDataIsAnnouncedOnceAndTheCloseOnlyAfterIt) {
  TServerScript script;
  script.Mode = TServerScript::TMode::AnswerAtOnce;
  // Seven bytes with a zero at index 3, sent in one go.
  script.Pieces = {std::string("abc\0def", 7)};
  TLoopbackHttpServer server(script);

  TSocketClient client;
  Target(client, server.Port());
  int reads = 0;
  bool closed = false;
  client.OnRead = [&](TSocketClient&) { ++reads; };
  client.OnClose = [&](TSocketClient&) { closed = true; };
  client.Open();
  ASSERT_TRUE(PumpUntil([&] { return reads > 0; }));
  // Twenty more passes of 5 ms with nothing read: the test expects no second OnRead and no OnClose
  // while data is still waiting.
  for (int pass = 0; pass < 20; ++pass) {
    ProcessSocketNotifications(5);
  }
  EXPECT_EQ(reads, 1);
  EXPECT_FALSE(closed);

  // A zero byte is data like any other: the whole piece arrives.
  EXPECT_EQ(client.ReadLine(), std::string("abc\0def", 7));
  // The close is reported only once ReadLine has taken the waiting data.
  ASSERT_TRUE(PumpUntil([&] { return closed; }));
}

TEST(TSocketClientTest, RefusedConnectionIsReportedAsAFailure) {
  TSocketClient client;
  Target(client, testing::UnusedLoopbackPort());
  std::string failure;
  bool opened = false;
  client.OnOpen = [&](TSocketClient&) { opened = true; };
  client.OnFailure = [&](TSocketClient&, const std::string& message) { failure = message; };
  client.Open();
  ASSERT_TRUE(PumpUntil([&] { return !failure.empty(); }));
  // The text is "Open failed: " plus the system's message for a refusal, and OnOpen never fires.
  EXPECT_EQ(failure, "Open failed: " + SocketErrorText(SocketErrorConnectionRefused));
  EXPECT_FALSE(opened);
  EXPECT_FALSE(client.Connection().Active());
}

TEST(TSocketClientTest, AnExceptionFromAHandlerDoesNotStopTheEvents) {
  TServerScript script;
  script.Pieces = {"answer"};
  TLoopbackHttpServer server(script);

  TSocketClient client;
  Target(client, server.Port());
  std::vector<std::string> exceptions;
  bool closed = false;
  client.OnOpen = [&](TSocketClient& sender) {
    sender.SendLine("GET / HTTP/1.0\r\n\r\n");
    // The throw comes after the request is sent. Its what() text goes to OnException, and the read
    // and close events still follow.
    throw std::runtime_error("handler failed");
  };
  client.OnRead = [&](TSocketClient& sender) { sender.ReadLine(); };
  client.OnClose = [&](TSocketClient&) { closed = true; };
  client.OnException = [&](TSocketClient&, const std::string& message) { exceptions.push_back(message); };
  client.Open();
  ASSERT_TRUE(PumpUntil([&] { return closed; }));
  EXPECT_EQ(exceptions, std::vector<std::string> {"handler failed"});
}

}  // namespace
}  // namespace kelvane
