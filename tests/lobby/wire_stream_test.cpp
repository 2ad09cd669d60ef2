// The WebSocket frames the lobby writes itself, read back by Beast as an independent reader.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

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
  for (size_t size : {size_t{0}, size_t{1}, size_t{125}, size_t{126}, size_t{1488}, size_t{65535}, size_t{65536},
                      size_t{70001}}) {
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

}  // namespace
}  // namespace tbx::lobby
