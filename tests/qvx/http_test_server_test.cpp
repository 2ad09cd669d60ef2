#include "tests/fixtures/http_test_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/fixtures/test_ca.h"

namespace {

using namespace std::chrono_literals;

// A TLS client that asks for /slow, reads what has come and closes: with nothing
// left unread its socket ends with a FIN, and the server's next piece draws a reset.
void ReadWhatHasComeAndClose(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fd);
  const std::string request = "GET /slow HTTP/1.1\r\nHost: localhost\r\n\r\n";
  char buffer[4096];
  const bool talked =
      SSL_connect(ssl) == 1 &&
      SSL_write(ssl, request.data(), static_cast<int>(request.size())) == static_cast<int>(request.size()) &&
      SSL_read(ssl, buffer, sizeof buffer) > 0;
  EXPECT_TRUE(talked);
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  while (SSL_read(ssl, buffer, sizeof buffer) > 0) {
  }
  SSL_free(ssl);
  SSL_CTX_free(context);
  ::close(fd);
}

// Writing to a client that went away raises SIGPIPE unless the writer says otherwise:
// the server's TLS writes (OpenSSL's own write()) and its closing alert must end that
// connection only, not the test binary (a download test cancelling mid-body did).
TEST(HttpTestServerIntegrationTest, TlsClientGoneMidBodyEndsItsConnectionOnly) {
  tbx::test::TestCa ca;
  tbx_test::HttpTestServer server(
      [](const tbx_test::HttpTestRequest&) {
        tbx_test::HttpTestResponse response;
        response.body = std::string(1 << 20, 'x');
        response.piece_size = 4096;
        response.piece_delay_ms = 50;
        return response;
      },
      ca.Issue("localhost", {"DNS:localhost", "IP:127.0.0.1"}));
  ReadWhatHasComeAndClose(server.port());
  std::this_thread::sleep_for(300ms);  // a few more pieces: the reset, then the broken pipe
  EXPECT_EQ(server.RequestCount(), 1u);
  server.Stop();
}

}  // namespace
