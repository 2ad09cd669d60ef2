/*
 * Checks, reads and writes relay frames one byte at a time, so the layout depends on neither the
 * machine's byte order nor struct padding. Parsing starts with the same check the relay path uses
 * and copies the payload only after it passes, so both accept exactly the same frames.
 */
#include "online/protocol/relay_frame.h"

namespace tbx::online {
namespace {

uint32_t ReadU32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(uint8_t(v >> 24));
  out.push_back(uint8_t(v >> 16));
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

}  // namespace

RelayFault RelayFrameFault(const uint8_t* data, size_t size) {
  // The size test has to come first: the tests after it read fixed offsets up to byte 15.
  if (size < kRelayHeaderSize || !data) return RelayFault::Short;
  if (data[0] != 'T' || data[1] != 'B') return RelayFault::Magic;
  if (data[2] != 1) return RelayFault::Version;
  if (data[3] != 1) return RelayFault::Kind;
  if (data[12] > 3 && data[12] != 255) return RelayFault::Seat;
  // High byte first: 0x05 and 0xC0 give 5 * 256 + 192 = 1472, the largest payload accepted.
  size_t length = (size_t(data[14]) << 8) | data[15];
  if (length == 0 || length > kRelayMaxPayload) return RelayFault::Length;
  // The match is exact, so trailing bytes refuse a frame just as missing ones do: length 10 needs
  // 26 bytes.
  if (size != kRelayHeaderSize + length) return RelayFault::Size;
  return RelayFault::Ok;
}

std::optional<RelayFrame> ParseRelayFrame(const uint8_t* data, size_t size, RelayFault* reason) {
  const RelayFault fault = RelayFrameFault(data, size);
  if (reason) *reason = fault;
  if (fault != RelayFault::Ok) return std::nullopt;
  RelayFrame frame;
  frame.session = ReadU32(data + 4);
  frame.sequence = ReadU32(data + 8);
  frame.seat = data[12];
  frame.reserved = data[13];
  frame.payload.assign(data + kRelayHeaderSize, data + size);
  return frame;
}

std::vector<uint8_t> BuildRelayFrame(uint32_t session, uint32_t sequence, uint8_t seat, const uint8_t* payload,
                                     size_t size) {
  std::vector<uint8_t> frame;
  if (size == 0 || size > kRelayMaxPayload) return frame;
  frame.reserve(kRelayHeaderSize + size);
  frame.insert(frame.end(), {'T', 'B', 1, 1});
  PutU32(frame, session);
  PutU32(frame, sequence);
  frame.push_back(seat);
  frame.push_back(0);
  frame.push_back(uint8_t(size >> 8));
  frame.push_back(uint8_t(size));
  frame.insert(frame.end(), payload, payload + size);
  return frame;
}

}  // namespace tbx::online
