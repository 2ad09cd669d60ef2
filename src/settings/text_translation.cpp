/*
 * Parses a tab-separated table compiled into the program and answers lookups through a hash map
 * that points into the parsed rows. TranslateText checks the switch first, then has
 * EnsureTranslations build or find the map, and hands back the English text when no row matches.
 * The table and map never change once built, so lookups read them without a lock.
 */
#include "settings/text_translation.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "settings/settings_at_start.h"

namespace tbx {

namespace {

constexpr char kBuiltInTable[] =
#include "settings/text_translation_table.inc"
    ;

struct Fnv1aHash {
  std::size_t operator()(std::string_view text) const noexcept {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : text) {
      // Without the cast, bytes from 0x80 up would be negative where char is signed and would flip
      // the hash's upper bits as well.
      hash ^= static_cast<unsigned char>(c);
      hash *= 1099511628211ULL;
    }
    return static_cast<std::size_t>(hash);
  }
};

// Keys view the rows' English texts; values are their Portuguese texts.
using LookupMap = std::unordered_map<std::string_view, const std::string*, Fnv1aHash>;

// Never destroyed: returned pointers stay valid until the process ends,
// whatever static destructors run first.
const TranslationTable* g_table = nullptr;
// Null until the first build; tested and set under g_build_mutex.
const LookupMap* g_map = nullptr;
std::mutex g_build_mutex;
// Set once the program needed the map; a test's reset clears it and keeps the map.
std::atomic<bool> g_loaded{false};

// Example: the four characters a\tb become three: a, a tab, b. On failure `out` keeps the part
// decoded so far.
bool Unescape(std::string_view cell, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < cell.size(); ++i) {
    if (cell[i] != '\\') {
      out += cell[i];
      continue;
    }
    if (++i == cell.size()) return false;
    switch (cell[i]) {
      case '\\':
        out += '\\';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      default:
        return false;
    }
  }
  return true;
}

// Runs under g_build_mutex. The rows must be complete before the map is filled, since its keys and
// values point into their strings.
void BuildTranslations() {
  auto* table = new TranslationTable(ParseTranslationTable(BuiltInTranslationTable()));
  auto* map = new LookupMap;
  map->reserve(table->rows.size());
  // emplace keeps the first row when an English text occurs twice.
  for (const auto& [english, portuguese] : table->rows) map->emplace(english, &portuguese);
  g_table = table;
  g_map = map;
}

const std::string* Lookup(std::string_view text) {
  EnsureTranslations();
  const auto it = g_map->find(text);
  return it == g_map->end() ? nullptr : it->second;
}

}  // namespace

TranslationTable ParseTranslationTable(std::string_view text) {
  TranslationTable table;
  std::size_t line_number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The last line may lack a newline; `start` then lands past the end and stops the loop.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Blank lines count too, so error numbers match the text's lines.
    ++line_number;
    if (line.empty()) continue;
    const std::size_t tab = line.find('\t');
    std::string english;
    std::string portuguese;
    // Exactly one raw tab is accepted.
    if (tab == std::string_view::npos || line.find('\t', tab + 1) != std::string_view::npos ||
        !Unescape(line.substr(0, tab), english) || !Unescape(line.substr(tab + 1), portuguese)) {
      table.errors.push_back("row " + std::to_string(line_number) + ": expected english and text columns");
      continue;
    }
    table.rows.emplace_back(std::move(english), std::move(portuguese));
  }
  return table;
}

std::string_view BuiltInTranslationTable() { return {kBuiltInTable, sizeof(kBuiltInTable) - 1}; }

void EnsureTranslations() {
  if (g_loaded.load(std::memory_order_acquire)) return;
  std::lock_guard lock(g_build_mutex);
  // After a test's reset the map is still there, and only the flag is set again.
  if (g_map == nullptr) BuildTranslations();
  g_loaded.store(true, std::memory_order_release);
}

void ResetTranslationsForTesting() {
  TranslationEnabled.store(false);
  g_loaded.store(false);
}

bool TranslationsLoaded() { return g_loaded.load(); }

const char* TranslateText(const char* text) {
  if (text == nullptr) return nullptr;
  if (!TranslationEnabled.load()) return text;
  const std::string* found = Lookup(std::string_view(text, std::strlen(text)));
  return found ? found->c_str() : text;
}

std::string TranslateText(const std::string& text) {
  if (!TranslationEnabled.load()) return text;
  const std::string* found = Lookup(text);
  return found ? *found : text;
}

}  // namespace tbx
