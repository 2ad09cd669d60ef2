// The WebSocket frames the lobby writes itself, read back by Beast as an independent reader, and the
// stream that writes them.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "lobby/wire_stream.h"

namespace tbx::lobby {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A server and a client WebSocket on loopback, past their handshake.
struct LinkedPair {
  asio::io_context ioc;
  websocket::stream<tcp::socket> server{ioc}, client{ioc};

  LinkedPair() {
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::thread accepting([&] {
      acceptor.accept(server.next_layer());
      server.read_message_max(1 << 20);
      server.accept();
    });
    client.next_layer().connect(acceptor.local_endpoint());
    client.read_message_max(1 << 20);
    client.handshake("127.0.0.1", "/");
    accepting.join();
  }
};

TEST(WebSocketFrameTest, EveryLengthFormReadsBackAsOneMessage) {
  LinkedPair link;
  const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
  for (size_t size :
       {size_t{0}, size_t{1}, size_t{125}, size_t{126}, size_t{1488}, size_t{65535}, size_t{65536}, size_t{70001}}) {
    for (bool text : {true, false}) {
      std::string payload(size, '\0');
      for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>('a' + (i * 7 + size) % 26);
      // Server to client unmasked, client to server masked: each written raw, several in one write.
      std::string down, up;
      AppendWebSocketFrame(down, text ? 1 : 2, payload.data(), payload.size());
      AppendWebSocketFrame(down, 2, "z", 1);
      AppendWebSocketFrame(up, text ? 1 : 2, payload.data(), payload.size(), mask);
      asio::write(link.server.next_layer(), asio::buffer(down));
      asio::write(link.client.next_layer(), asio::buffer(up));
      for (auto* reader : {&link.client, &link.server}) {
        beast::flat_buffer got;
        reader->read(got);
        EXPECT_EQ(reader->got_text(), text) << size;
        EXPECT_EQ(beast::buffers_to_string(got.data()), payload) << size;
      }
      beast::flat_buffer tail;
      link.client.read(tail);
      EXPECT_EQ(beast::buffers_to_string(tail.data()), "z");
    }
  }
}

// A socket that counts the writes made on it.
struct CountingSocket {
  using executor_type = tcp::socket::executor_type;
  explicit CountingSocket(asio::io_context& ioc) : socket(ioc) {}
  executor_type get_executor() { return socket.get_executor(); }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    ++writes;
    return socket.async_write_some(buffers, std::forward<Token>(token));
  }
  template <class Handler>
  friend void async_teardown(beast::role_type role, CountingSocket& s, Handler&& handler) {
    beast::websocket::async_teardown(role, s.socket, std::forward<Handler>(handler));
  }
  tcp::socket socket;
  int writes = 0;
};

// The service's end of a connection under a WireStream, and a plain client socket.
struct WiredPair {
  asio::io_context ioc;
  std::shared_ptr<int> owner = std::make_shared<int>(0);
  WireStream<CountingSocket> wire{ioc};
  tcp::socket client{ioc};

  WiredPair() {
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client.connect(acceptor.local_endpoint());
    acceptor.accept(wire.next_layer().socket);
    wire.SetOwner(owner);
    wire.SetQueueLimit(1 << 20, std::make_shared<std::atomic<int64_t>>(0));
    wire.OpenForFrames();
  }

  std::string Received() {
    ioc.restart();
    ioc.poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // loopback delivery
    std::string got(client.available(), '\0');
    if (!got.empty()) asio::read(client, asio::buffer(got));
    return got;
  }
};

TEST(DeferredKicksTest, FramesHeldBackByAReadGoOutTogetherAtItsFlush) {
  WiredPair pair;
  DeferredKicks reader;
  std::string expected;
  for (uint8_t i = 0; i < 10; ++i) {
    ASSERT_EQ(pair.wire.AppendData(2, &i, 1, 64, &reader), WireStream<CountingSocket>::Append::ok);
    AppendWebSocketFrame(expected, 2, &i, 1);
  }
  EXPECT_EQ(pair.Received(), "");
  EXPECT_EQ(pair.wire.next_layer().writes, 0);
  reader.Flush();
  EXPECT_EQ(pair.Received(), expected);
  EXPECT_EQ(pair.wire.next_layer().writes, 1);

  // A text goes out at once and takes held frames with it; frames held while its write is under way
  // wait for the flush, not for the write's end.
  std::string text = "t", first, rest;
  uint8_t a = 1, b = 2;
  ASSERT_EQ(pair.wire.AppendData(2, &a, 1, 64, &reader), WireStream<CountingSocket>::Append::ok);
  ASSERT_EQ(pair.wire.AppendData(1, text.data(), text.size(), 64), WireStream<CountingSocket>::Append::ok);
  ASSERT_EQ(pair.wire.AppendData(2, &b, 1, 64, &reader), WireStream<CountingSocket>::Append::ok);
  AppendWebSocketFrame(first, 2, &a, 1);
  AppendWebSocketFrame(first, 1, text.data(), text.size());
  AppendWebSocketFrame(rest, 2, &b, 1);
  std::string got = pair.Received();
  EXPECT_TRUE(got == first || got == first + rest) << got.size();
  reader.Flush();
  got += pair.Received();
  EXPECT_EQ(got, first + rest);
}

TEST(DeferredKicksTest, TeardownWaitingForDroppedHeldFramesStillEnds) {
  WiredPair pair;
  DeferredKicks reader;
  uint8_t byte = 7;
  ASSERT_EQ(pair.wire.AppendData(2, &byte, 1, 64, &reader), WireStream<CountingSocket>::Append::ok);
  bool ended = false;
  async_teardown(beast::role_type::server, pair.wire, [&](beast::error_code) { ended = true; });
  pair.wire.DropPending();  // the link is closing: the held frame is gone
  pair.client.close();
  reader.Flush();
  pair.ioc.restart();
  pair.ioc.run_for(std::chrono::seconds(2));
  EXPECT_TRUE(ended);
  EXPECT_EQ(pair.wire.Queued(), 0u);
}

}  // namespace
}  // namespace tbx::lobby
