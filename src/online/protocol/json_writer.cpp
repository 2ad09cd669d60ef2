/*
 * Writes JSON text: integers, strings in two escaping forms, arrays, and objects with their
 * members sorted by key. The Bytes form passes bytes from 128 up unchanged, while the Utf8 form
 * replaces malformed sequences with U+FFFD. SortedObject holds each value as finished JSON text;
 * its setters go through Slot, which keeps keys unique, and Text does the sorting and joining. Raw
 * and JsonArray take their input as ready JSON without checking it.
 */
#include "online/protocol/json_writer.h"

#include <algorithm>
#include <charconv>

namespace tbx::online {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendControl(std::string& out, unsigned c) {
  out.append("\\u00");
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// Copies stretches without escapes in one piece; run is the first byte not yet written. For a"b
// the quote flushes a, writes the escape and sets run to 2.
void AppendBytes(std::string& out, std::string_view bytes) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 32 && c != '"' && c != '\\') continue;
    out.append(bytes.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      default:
        AppendControl(out, c);
    }
  }
  // Writes what follows the last escape, or the whole text when there was none.
  out.append(bytes.data() + run, bytes.size() - run);
}

// The length of the well-formed UTF-8 sequence at `at` (1-4), or 0 when there is none. A sequence cut
// short reports in *good how many of its bytes were right, so that the first wrong byte is read again
// as a start of its own.
std::size_t SequenceAt(std::string_view s, std::size_t at, std::size_t* good) {
  const auto c = static_cast<unsigned char>(s[at]);
  *good = 0;
  std::size_t length;
  unsigned char low = 0x80, high = 0xbf;  // the bounds of the second byte
  if (c < 0x80) return 1;
  // Lead bytes c0 and c1 could only start overlong forms of ASCII, so they fall through to the
  // final branch.
  if (c >= 0xc2 && c <= 0xdf) {
    length = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    length = 3;
    if (c == 0xe0) low = 0xa0;   // overlong
    if (c == 0xed) high = 0x9f;  // surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    length = 4;
    if (c == 0xf0) low = 0x90;   // overlong
    if (c == 0xf4) high = 0x8f;  // past U+10FFFF
  } else {
    // A stray continuation byte or an impossible lead byte: *good stays 0, and the caller must
    // step over the byte itself.
    return 0;
  }
  *good = 1;
  for (std::size_t k = 1; k < length; ++k) {
    if (at + k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[at + k]);
    // Only the second byte has narrowed bounds; later ones may be anything from 80 to bf.
    if (k == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xbf)) return 0;
    ++*good;
  }
  return length;
}

void AppendUtf8(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        default:
          if (c < 32)
            AppendControl(out, c);
          else
            out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    std::size_t good = 0;
    std::size_t length = SequenceAt(s, i, &good);
    if (length > 0) {
      out.append(s.data() + i, length);
      i += length;
    } else {
      out.append("\xEF\xBF\xBD");
      // One replacement stands for all the bytes that were right so far: e2 82 41 gives good 2,
      // one U+FFFD, and then 41 is read as A. The minimum of 1 keeps the loop moving when good is
      // 0.
      i += std::max<std::size_t>(good, 1);
    }
  }
}

}  // namespace

void AppendJsonInt(std::string& out, int64_t value) {
  // The longest int64_t takes 20 characters with its sign, so to_chars cannot run out of room and
  // its error code needs no check.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  out.append(buffer, result.ptr);
}

void AppendJsonUint(std::string& out, uint64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  out.append(buffer, result.ptr);
}

void AppendJsonString(std::string& out, std::string_view bytes, JsonStrings form) {
  out.push_back('"');
  if (form == JsonStrings::Bytes)
    AppendBytes(out, bytes);
  else
    AppendUtf8(out, bytes);
  out.push_back('"');
}

// An existing value is emptied because setters such as Int append to it. Use the returned
// reference at once, since adding another key may move the members.
std::string& SortedObject::Slot(std::string_view key) {
  for (auto& [name, value] : members_)
    if (name == key) {
      value.clear();
      return value;
    }
  members_.emplace_back(std::string(key), std::string());
  return members_.back().second;
}

SortedObject& SortedObject::String(std::string_view key, std::string_view value) {
  AppendJsonString(Slot(key), value, JsonStrings::Utf8);
  return *this;
}

SortedObject& SortedObject::Int(std::string_view key, int64_t value) {
  AppendJsonInt(Slot(key), value);
  return *this;
}

SortedObject& SortedObject::Uint(std::string_view key, uint64_t value) {
  AppendJsonUint(Slot(key), value);
  return *this;
}

SortedObject& SortedObject::Bool(std::string_view key, bool value) {
  Slot(key) = value ? "true" : "false";
  return *this;
}

// An empty text would leave the key with nothing after its colon.
SortedObject& SortedObject::Raw(std::string_view key, std::string json) {
  Slot(key) = std::move(json);
  return *this;
}

// For a key in both objects the value from other replaces the one here.
SortedObject& SortedObject::Merge(const SortedObject& other) {
  for (const auto& [key, value] : other.members_) Slot(key) = value;
  return *this;
}

std::string SortedObject::Text() const {
  std::vector<const std::pair<std::string, std::string>*> order;
  order.reserve(members_.size());
  std::size_t size = 2;
  for (const auto& member : members_) {
    order.push_back(&member);
    // The 4 covers two quotes, the colon and the comma; escapes in a key may still make the text
    // longer.
    size += member.first.size() + member.second.size() + 4;
  }
  // Pointers are sorted, so the members keep their own order and Text can be const. The order is
  // by bytes: "B" comes before "a", and "a10" before "a9".
  std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out;
  out.reserve(size);
  out.push_back('{');
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i) out.push_back(',');
    AppendJsonString(out, order[i]->first, JsonStrings::Utf8);
    out.push_back(':');
    out.append(order[i]->second);
  }
  out.push_back('}');
  return out;
}

std::string JsonArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    out.append(items[i]);
  }
  out.push_back(']');
  return out;
}

// Takes plain texts and quotes them here, so passing strings that are already JSON would escape
// them twice.
std::string JsonStringArray(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out.push_back(',');
    AppendJsonString(out, texts[i], JsonStrings::Utf8);
  }
  out.push_back(']');
  return out;
}

}  // namespace tbx::online
