/*
 * Turns race messages into datagrams and back, and builds the kart rows of a roster.
 * WriteRaceSyncMessage picks the Write overload for the variant's alternative;
 * ParseRaceSyncMessage switches on the kind byte to the matching reader. Each pair must handle the
 * same fields in the same order, since the wire carries no field names or lengths. Writing mostly
 * limits sizes and numbers, while the range checks sit on the reading side, so a message can be
 * written that the receiver then refuses.
 */
#include "race/race_sync_messages.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace tbx {
namespace {

// Collects one message; the constructor puts down the four header bytes, so a body starts at
// offset 4.
class Writer {
 public:
  explicit Writer(uint8_t kind) : bytes_{'Z', 'R', kRaceSyncVersion, kind} {}
  void U8(uint8_t v) { bytes_.push_back(v); }
  void U16(uint16_t v) {
    // Lowest byte first, whatever the machine's own order: 0x1234 goes out as 34 12.
    for (int i = 0; i < 2; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void I16(int16_t v) { U16(static_cast<uint16_t>(v)); }
  // Copies the float's bits unchanged, so even a NaN crosses the wire and has to be caught by the
  // reader.
  void F32(float v) { U32(std::bit_cast<uint32_t>(v)); }
  template <size_t N>
  void F32s(const std::array<float, N>& values) {
    for (float v : values) F32(v);
  }
  std::vector<uint8_t> Take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

// lround's result is unspecified for NaN, infinities and values past the
// integer range, so the value is checked and limited first.
int16_t Quantise(float value, float scale) {
  if (!std::isfinite(value)) return 0;
  // Multiplying in double keeps the scaling exact enough: 0.5 at scale 32767 gives 16383.5 and
  // rounds to 16384. The symmetric limits mean -32768 is never written.
  const double scaled = std::clamp(static_cast<double>(value) * scale, -32767.0, 32767.0);
  return static_cast<int16_t>(std::lround(scaled));
}

// Reads little-endian fields in order; a read past the end clears `ok` and
// yields the bytes there were, zeros above.
class Reader {
 public:
  // Borrows the caller's buffer, which must outlive the reader.
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool ok = true;
  size_t position() const { return position_; }
  // Takes at most 4 bytes, as the result has 32 bits. With only 34 left, a two-byte read gives
  // 0x0034 and clears ok, which nothing sets again.
  uint32_t Bytes(int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
      if (position_ < size_) {
        value |= static_cast<uint32_t>(data_[position_]) << (8 * i);
        ++position_;
      } else {
        ok = false;
      }
    }
    return value;
  }
  uint8_t U8() { return static_cast<uint8_t>(Bytes(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Bytes(2)); }
  uint32_t U32() { return Bytes(4); }
  int16_t I16() { return static_cast<int16_t>(U16()); }
  float F32() { return std::bit_cast<float>(U32()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

bool Bounded(float v) { return std::isfinite(v) && std::fabs(v) <= kRaceSyncPositionLimit; }

// Stops at the first value out of bounds. Missing bytes read as zeros and can pass here; the ok
// check in ParseRaceSyncMessage is what refuses a short message.
bool ReadBounded(Reader& r, std::array<float, 3>& out) {
  for (float& v : out) {
    v = r.F32();
    if (!Bounded(v)) return false;
  }
  return true;
}

void Write(Writer& w, const RaceSyncRoster& m) {
  w.U32(m.first_word);
  w.U16(m.second_word);
  w.U8(m.selector);
  w.U8(m.kart_count);
  w.U8(m.byte_c);
  w.U8(m.byte_d);
  w.U32(m.third_word);
  // The count written is the limited one, so it agrees with the entries that follow: six entries
  // go out as a count of 4 and the first four.
  const size_t n = std::min<size_t>(m.entries.size(), 4);
  w.U8(static_cast<uint8_t>(n));
  for (size_t i = 0; i < n; ++i) {
    w.U8(m.entries[i].seat);
    w.U8(m.entries[i].first_attribute);
    w.U8(m.entries[i].second_attribute);
  }
}

void Write(Writer& w, const RaceSyncBody2& m) {
  w.U32(m.word);
  w.U8(m.value);
  w.U8(m.other);
}

void Write(Writer& w, const RaceSyncBody3& m) {
  w.U32(m.first_word);
  w.U8(m.index);
  w.U32(m.second_word);
  w.F32s(m.first_vector);
  w.F32s(m.second_vector);
  w.F32s(m.third_vector);
  w.F32s(m.unit_values);
  w.U8(m.byte_a);
  w.U16(m.word);
  w.U8(m.byte_b);
  w.U8(m.byte_c);
}

void Write(Writer& w, const RaceSyncBody4& m) {
  w.U32(m.first_word);
  w.U8(m.index);
  w.U32(m.second_word);
  w.U8(m.value);
}

void Write(Writer& w, const RaceSyncBody5& m) {
  w.U32(m.word);
  w.U8(m.value);
  const size_t n = std::min<size_t>(m.entries.size(), 4);
  w.U8(static_cast<uint8_t>(n));
  for (size_t i = 0; i < n; ++i) {
    w.U8(m.entries[i].first_index);
    w.U8(m.entries[i].second_index);
    w.U8(m.entries[i].value);
    w.U32(m.entries[i].word);
  }
}

void Write(Writer& w, const RaceSyncBody6& m) {
  w.U32(m.word);
  w.U8(m.index);
}

void Write(Writer& w, const RaceSyncBody7& m) {
  w.U32(m.word);
  w.U8(m.index);
}

// A whole input frame is 30 bytes, header included.
void Write(Writer& w, const RaceInputFrame& m) {
  w.U32(m.generation);
  w.U8(m.seat);
  w.U32(m.sequence);
  w.U32(m.acked_snapshot);
  w.U8(m.active ? 1 : 0);
  w.U16(m.buttons);
  w.U8(m.left_trigger);
  w.U8(m.right_trigger);
  w.I16(m.left_x);
  w.I16(m.left_y);
  w.I16(m.right_x);
  w.I16(m.right_y);
}

// The largest message: 39 bytes before the karts and 29 for each, so 271 with eight karts, within
// kRaceSyncMaxMessage. A field added to SnapshotKart costs eight times its size.
void Write(Writer& w, const RaceSnapshot& m) {
  w.U32(m.generation);
  w.U32(m.sequence);
  w.U32(m.host_clock_ms);
  w.U8(m.phase);
  w.U8(m.begun ? 1 : 0);
  for (uint32_t v : m.acked_input) w.U32(v);
  for (uint8_t v : m.input_age_ms) w.U8(v);
  const size_t n = std::min<size_t>(m.karts.size(), 8);
  w.U8(static_cast<uint8_t>(n));
  for (size_t i = 0; i < n; ++i) {
    const SnapshotKart& k = m.karts[i];
    w.U8(k.index);
    w.F32s(k.position);  // raw bits: the receiver refuses what is not bounded
    for (float c : k.rotation) w.I16(Quantise(c, 32767.0f));
    // Scale 1 keeps whole units only: 12.6 is sent as 13.
    for (float v : k.velocity) w.I16(Quantise(v, 1.0f));
    w.I16(Quantise(k.speed, 1.0f));
  }
}

std::optional<RaceSyncMessage> ReadRoster(Reader& r) {
  RaceSyncRoster m;
  m.first_word = r.U32();
  m.second_word = r.U16();
  m.selector = r.U8();
  m.kart_count = r.U8();
  m.byte_c = r.U8();
  m.byte_d = r.U8();
  m.third_word = r.U32();
  const uint8_t n = r.U8();
  // Only the entry count is checked here; seats, selector and kart count are left to
  // BuildSeatTable.
  if (n > 4) return std::nullopt;
  for (uint8_t i = 0; i < n; ++i) {
    RaceSyncRosterEntry e;
    e.seat = r.U8();
    e.first_attribute = r.U8();
    e.second_attribute = r.U8();
    m.entries.push_back(e);
  }
  return m;
}

std::optional<RaceSyncMessage> ReadBody2(Reader& r) {
  RaceSyncBody2 m;
  m.word = r.U32();
  m.value = r.U8();
  m.other = r.U8();
  if (m.value > 4) return std::nullopt;
  return m;
}

std::optional<RaceSyncMessage> ReadBody3(Reader& r) {
  RaceSyncBody3 m;
  m.first_word = r.U32();
  m.index = r.U8();
  if (m.index > 3) return std::nullopt;
  m.second_word = r.U32();
  if (!ReadBounded(r, m.first_vector)) return std::nullopt;
  for (float& v : m.second_vector) v = r.F32();
  if (!ReadBounded(r, m.third_vector)) return std::nullopt;
  for (float& v : m.unit_values) {
    v = r.F32();
    if (!std::isfinite(v)) return std::nullopt;
    // The finite test has to come first, because clamp would let a NaN through. A sent 1.5 is
    // accepted and becomes 1.0, so a message may read back changed.
    v = std::clamp(v, -1.0f, 1.0f);
  }
  m.byte_a = r.U8();
  m.word = r.U16();
  m.byte_b = r.U8();
  m.byte_c = r.U8();
  return m;
}

std::optional<RaceSyncMessage> ReadBody4(Reader& r) {
  RaceSyncBody4 m;
  m.first_word = r.U32();
  m.index = r.U8();
  m.second_word = r.U32();
  m.value = r.U8();
  if (m.index > 3) return std::nullopt;
  return m;
}

std::optional<RaceSyncMessage> ReadBody5(Reader& r) {
  RaceSyncBody5 m;
  m.word = r.U32();
  m.value = r.U8();
  const uint8_t n = r.U8();
  if (m.value > 5 || n > 4) return std::nullopt;
  for (uint8_t i = 0; i < n; ++i) {
    RaceSyncBody5Entry e;
    e.first_index = r.U8();
    e.second_index = r.U8();
    e.value = r.U8();
    e.word = r.U32();
    if (e.first_index > 3 || e.second_index > 3) return std::nullopt;
    m.entries.push_back(e);
  }
  return m;
}

// Serves the two kinds that share one layout; the Body type decides which variant alternative the
// result holds, and so its kind.
template <typename Body>
std::optional<RaceSyncMessage> ReadIndexed(Reader& r) {
  Body m;
  m.word = r.U32();
  m.index = r.U8();
  if (m.index > 3) return std::nullopt;
  return m;
}

std::optional<RaceSyncMessage> ReadInputFrame(Reader& r) {
  RaceInputFrame m;
  m.generation = r.U32();
  m.seat = r.U8();
  m.sequence = r.U32();
  m.acked_snapshot = r.U32();
  const uint8_t active = r.U8();
  m.buttons = r.U16();
  m.left_trigger = r.U8();
  m.right_trigger = r.U8();
  m.left_x = r.I16();
  m.left_y = r.I16();
  m.right_x = r.I16();
  m.right_y = r.I16();
  // Reserved buttons refuse the whole frame instead of being masked off, so a sender has to clear
  // them first, as SendInput does.
  if (m.seat > 3 || active > 1 || (m.buttons & 0x0C00) != 0) return std::nullopt;
  m.active = active == 1;
  return m;
}

std::optional<RaceSyncMessage> ReadSnapshot(Reader& r) {
  RaceSnapshot m;
  m.generation = r.U32();
  m.sequence = r.U32();
  m.host_clock_ms = r.U32();
  m.phase = r.U8();
  const uint8_t begun = r.U8();
  for (uint32_t& v : m.acked_input) v = r.U32();
  for (uint8_t& v : m.input_age_ms) v = r.U8();
  const uint8_t n = r.U8();
  if (m.phase > 4 || begun > 1 || n > 8) return std::nullopt;
  m.begun = begun == 1;
  // One bit per kart index already read: index 2 sets 0x4, and a second kart with index 2 finds
  // the bit set and refuses the snapshot.
  uint32_t seen = 0;
  for (uint8_t i = 0; i < n; ++i) {
    SnapshotKart k;
    k.index = r.U8();
    // The range test stands before the shift on purpose, since shifting a 32-bit value by 32 or
    // more is undefined.
    if (k.index > 7 || (seen & (1u << k.index))) return std::nullopt;
    seen |= 1u << k.index;
    if (!ReadBounded(r, k.position)) return std::nullopt;
    // Undoes the scaling in Write: 16384 comes back as about 0.50002.
    for (float& c : k.rotation) c = static_cast<float>(r.I16() / 32767.0);
    for (float& v : k.velocity) v = static_cast<float>(r.I16());
    k.speed = static_cast<float>(r.I16());
    m.karts.push_back(k);
  }
  return m;
}

}  // namespace

std::vector<uint8_t> WriteRaceSyncMessage(const RaceSyncMessage& message) {
  Writer writer(RaceSyncKind(message));
  std::visit([&](const auto& body) { Write(writer, body); }, message);
  return writer.Take();
}

std::optional<RaceSyncMessage> ParseRaceSyncMessage(const uint8_t* data, size_t size) {
  if (!data || size < 4 || size > kRaceSyncMaxMessage) return std::nullopt;
  if (data[0] != 'Z' || data[1] != 'R' || data[2] != kRaceSyncVersion) return std::nullopt;
  Reader reader(data, size);
  // Steps over the header that was just checked, so position() counts from the datagram's start
  // and can be compared with size below.
  reader.Bytes(4);
  std::optional<RaceSyncMessage> message;
  switch (data[3]) {
    case 1:
      message = ReadRoster(reader);
      break;
    case 2:
      message = ReadBody2(reader);
      break;
    case 3:
      message = ReadBody3(reader);
      break;
    case 4:
      message = ReadBody4(reader);
      break;
    case 5:
      message = ReadBody5(reader);
      break;
    case 6:
      message = ReadIndexed<RaceSyncBody6>(reader);
      break;
    case 7:
      message = ReadIndexed<RaceSyncBody7>(reader);
      break;
    case 8:
      message = ReadInputFrame(reader);
      break;
    case 9:
      message = ReadSnapshot(reader);
      break;
    default:
      return std::nullopt;
  }
  // ok catches a body that is too short, the position one with bytes left over; both must hold.
  if (!message || !reader.ok || reader.position() != size) return std::nullopt;
  return message;
}

std::vector<SeatRow> BuildSeatTable(const RaceSyncRoster& roster, int32_t own_seat) {
  const size_t count = roster.entries.size();
  // A refused roster gives an empty table, never a partial one.
  if (count < 2 || count > 4) return {};
  if (roster.kart_count > 8 || roster.kart_count < count) return {};
  if (roster.selector < 1 || roster.selector > 20) return {};
  uint32_t seen = 0;
  bool own_found = false;
  for (const RaceSyncRosterEntry& entry : roster.entries) {
    if (entry.seat > 3 || (seen & (1u << entry.seat))) return {};
    seen |= 1u << entry.seat;
    own_found = own_found || entry.seat == own_seat;
  }
  if (!own_found) return {};

  // Sorts a copy, so the kart order depends on the seats and not on the order in which the roster
  // lists them.
  std::vector<RaceSyncRosterEntry> entries = roster.entries;
  std::sort(entries.begin(), entries.end(),
            [](const RaceSyncRosterEntry& a, const RaceSyncRosterEntry& b) { return a.seat < b.seat; });
  std::vector<SeatRow> rows;
  for (const RaceSyncRosterEntry& entry : entries) {
    SeatRow row;
    // Rows are numbered as they are added. Seats 2 and 0 with own seat 2 and four karts give kart
    // 0 to seat 0 (remote), kart 1 to seat 2 (local, controller 0), and bots to karts 2 and 3.
    row.kart_index = static_cast<uint32_t>(rows.size());
    row.seat = entry.seat;
    row.human = true;
    row.local = entry.seat == own_seat;
    row.remote = !row.local;
    row.controller = row.local ? 0 : -1;
    row.first_attribute = entry.first_attribute;
    row.second_attribute = entry.second_attribute;
    rows.push_back(row);
  }
  while (rows.size() < roster.kart_count) {
    SeatRow row;
    row.kart_index = static_cast<uint32_t>(rows.size());
    row.bot = true;
    rows.push_back(row);
  }
  return rows;
}

}  // namespace tbx
