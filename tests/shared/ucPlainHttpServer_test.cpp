#include "ucPlainHttpServer.h"

#include <gtest/gtest.h>

// Boost 1.74 uses std::exchange in its coroutine header without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <atomic>

namespace kelvane {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Sends the request (as far as the server takes it) and reads until the
// server closes.
std::string Exchange(std::uint16_t port, const std::string& request) {
  // A failed connect throws; write and read errors are ignored so that whatever the server sent
  // before closing is still returned.
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  boost::system::error_code ignored;
  asio::write(socket, asio::buffer(request), ignored);
  std::string reply;
  // Reading into a dynamic buffer ends at end of stream, so the reply is complete only once the
  // server closes the connection.
  asio::read(socket, asio::dynamic_buffer(reply), ignored);
  return reply;
}

// When there is no CRLF, find gives npos and the whole reply is returned.
std::string StatusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

class ucPlainHttpServer : public ::testing::Test {
 protected:
  static TPlainHttpLimits SmallLimits() {
    TPlainHttpLimits limits;
    limits.MaxHeaderSize = 1024;
    limits.MaxBodySize = 16;
    return limits;
  }

  void SetUp() override {
    std::string error;
    // Port 0 lets the system choose a free port, which Port() then reports.
    ASSERT_TRUE(Server.Listen("127.0.0.1", 0, error)) << error;
    Server.Start();
  }

  // The counter is atomic because the handler runs on the server's threads while the test reads
  // it.
  std::atomic<int> Handled{0};
  TPlainHttpServer Server{[this](const TPlainHttpRequest& request) {
                            ++Handled;
                            if (request.Target == "/fails") throw std::runtime_error("broken");
                            return TPlainHttpResponse{201, "text/x-echo",
                                                      request.Method + " " + request.Target + " [" + request.Body +
                                                          "] from " + request.Peer};
                          },
                          SmallLimits(), "Test server"};
};

// Refusals come before the handler sees anything, and the server serves on
// after each of them and after a handler that failed.
TEST_F(ucPlainHttpServer, RefusesWhatIsOverALimitAndServesOn) {
  // The header filler of 2048 bytes is over 1024, Content-Length 65536 is over 16, and the chunk
  // size 20 hex is 32 bytes, also over 16.
  const struct {
    const char* What;
    std::string Request;
    const char* Status;
  } cases[] = {
      {"head over the limit",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(2 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"body over the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n" + std::string(65536, 'b'),
       "HTTP/1.1 413 Payload Too Large"},
      {"chunked body over the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'c') +
           "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
  };
  for (const auto& test : cases) {
    const std::string reply = Exchange(Server.Port(), test.Request);
    EXPECT_EQ(StatusLine(reply), test.Status) << test.What;
    EXPECT_NE(reply.find("\r\n\r\nerror: "), std::string::npos) << test.What << ": " << reply;
  }
  EXPECT_EQ(Handled, 0);

  const std::string failed = Exchange(Server.Port(), "GET /fails HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(StatusLine(failed), "HTTP/1.1 500 Internal Server Error");
  // The 500 reply does not carry the exception's message.
  EXPECT_EQ(failed.find("broken"), std::string::npos) << "the handler's failure stays inside";

  // A body of exactly 16 bytes equals MaxBodySize and is accepted, so the limit is inclusive.
  const std::string reply =
      Exchange(Server.Port(), "POST /x?y=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n" + std::string(16, 'd'));
  EXPECT_EQ(StatusLine(reply), "HTTP/1.1 201 Created");
  EXPECT_NE(reply.find("\r\nServer: Test server\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\r\nContent-Type: text/x-echo\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nPOST /x?y=1 [" + std::string(16, 'd') + "] from 127.0.0.1")) << reply;
}

TEST_F(ucPlainHttpServer, ListenSaysWhyItCannotAndStartsAgainAfterStop) {
  std::string error;
  // This server has default limits and no server name, and its handler is never reached.
  TPlainHttpServer other([](const TPlainHttpRequest&) { return TPlainHttpResponse{}; }, {});
  EXPECT_FALSE(other.Listen("127.0.0.1", Server.Port(), error));
  // rfind with position 0 equal to 0 means the error starts with this prefix; the system's reason
  // follows it.
  EXPECT_EQ(error.rfind("cannot listen on 127.0.0.1:" + std::to_string(Server.Port()) + ": ", 0), 0u) << error;
  EXPECT_FALSE(other.Listen("localhost.invalid", 80, error));
  // A host name is not resolved: only an IP address literal is accepted.
  EXPECT_EQ(error, "cannot listen on localhost.invalid:80: not an IP address");
  EXPECT_EQ(other.Port(), 0);

  // Stop resets Port() to 0, and the same object can then listen and start again.
  Server.Stop();
  EXPECT_EQ(Server.Port(), 0);
  ASSERT_TRUE(Server.Listen("127.0.0.1", 0, error)) << error;
  Server.Start();
  EXPECT_EQ(StatusLine(Exchange(Server.Port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n")), "HTTP/1.1 201 Created");
}

}  // namespace
}  // namespace kelvane
