/*
 * Runs a lobby inside the test's own process, on a real storage file, with sinks that record what
 * it sends and a clock the test sets. A test opens or signs in a link, and each request goes into
 * the lobby as JSON text; the answer is then looked up among the texts recorded for that link.
 * Events stay recorded there until a test takes them. Links and sinks are matched by their
 * position in two lists. Beside this stand helpers that name, clear, inspect and damage database
 * files.
 */
#include "local_lobby.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "online/protocol/identity.h"

namespace tbx::lobby::test {

namespace fs = std::filesystem;

// The process id keeps test processes running side by side apart; within one process each name
// must be used by one object at a time.
DatabaseFile::DatabaseFile(const std::string& name)
    : path_((fs::temp_directory_path() / ("tbx-" + name + "-" + std::to_string(getpid()) + ".db")).string()) {
  Remove();
}

DatabaseFile::~DatabaseFile() { Remove(); }

void DatabaseFile::Remove() {
  // Removing a file that does not exist is no error, so this runs both before and after a test.
  for (const char* suffix : {"", "-wal", "-shm", "-copy", "-copy-wal", "-copy-shm"}) fs::remove(path_ + suffix);
}

namespace {

// The first integer of the first row of a query on the file; -1 when there is none.
int QueryInt(const std::string& path, const std::string& sql, const std::string& text = {}) {
  sqlite3* db = nullptr;
  int value = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
      if (!text.empty()) sqlite3_bind_text(s, 1, text.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(s) == SQLITE_ROW) value = sqlite3_column_int(s, 0);
    }
    // Finalized before the close, which would otherwise refuse with the statement still open.
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return value;
}

}  // namespace

int PageCount(const std::string& path) { return QueryInt(path, "PRAGMA page_count"); }

int RootPage(const std::string& path, const std::string& table) {
  return QueryInt(path, "SELECT rootpage FROM sqlite_master WHERE name = ?1", table);
}

// Overwrites whole pages with 0xff bytes. Pages count from 1: with 4096-byte pages, page 3 starts
// at byte 8192. The -1 that RootPage gives for an unknown table is refused.
bool DamagePages(const std::string& path, int first, int count) {
  int page_size = QueryInt(path, "PRAGMA page_size");
  if (page_size <= 0 || first < 1) return false;
  // Both in and out, since out alone would empty the file.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(first - 1) * page_size);
  std::string garbage(static_cast<size_t>(page_size) * count, '\xff');
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  return file.good();
}

LocalLobby::LocalLobby(Options o, const std::string& db) : options(std::move(o)) {
  std::string error;
  EXPECT_TRUE(storage.Open(db, &error)) << error;
  // The callbacks hold this object's address, so it must not move while the lobby lives.
  lobby = std::make_unique<Lobby>(options, &storage, [this] { return now; });
  lobby->SetLogSink([this](const std::string& line) { log.push_back(line); });
}

LocalLobby::~LocalLobby() { lobby.reset(); }  // before the sinks it may still hold

// The index in decimal, padded with zeros on the left to 64 characters: 12 gives 62 zeros and
// "12".
std::string LocalLobby::TokenOf(int index) {
  std::string token(64, '0');
  std::string id = std::to_string(index);
  token.replace(64 - id.size(), id.size(), id);
  return token;
}

std::string LocalLobby::CodeOf(int index) { return online::FriendCodeFromToken(TokenOf(index)); }

Link* LocalLobby::Open() {
  sinks_.push_back(std::make_unique<RecordingSink>());
  Link* link = lobby->Open(sinks_.back().get(), "127.0.0.1");
  links_.push_back(link);
  return link;
}

Link* LocalLobby::SignIn(int index, const Json& extra, Json* answer) {
  Link* link = Open();
  Json body = {{"proto", 1},         {"game", "tumbo-racers-pc"}, {"image", "tbx-usa-0123abcd"},
               {"build", 1},         {"player", CodeOf(index)},   {"token", TokenOf(index)},
               {"name", "P" + std::to_string(index)}, {"version", "0.1.0"}, {"platform", "Linux"},
               {"presence", true},   {"relay", true}};
  // An extra member replaces the default of the same name whole.
  for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
  Json reply = Request(link, "hello", body);
  if (answer) *answer = reply;
  return link;
}

void LocalLobby::Close(Link* link) {
  // The slot is emptied, not erased, so that later links keep the positions of their sinks.
  std::replace(links_.begin(), links_.end(), link, static_cast<Link*>(nullptr));  // its address may come again
  lobby->OnClosed(link);
}

std::optional<StoredPlayer> LocalLobby::Stored(int index) {
  std::optional<StoredPlayer> player;
  EXPECT_TRUE(storage.FindPlayer(CodeOf(index), &player)) << storage.last_error();
  return player;
}

// The answer must be recorded before OnText returns, as the texts are searched just once. The
// sequence number is shared by all links and rises with each call, so an older answer is not taken
// for this one.
Json LocalLobby::Request(Link* link, const std::string& op, const Json& body) {
  Json message = {{"op", op}, {"seq", ++seq_}};
  for (auto it = body.begin(); it != body.end(); ++it) message[it.key()] = it.value();
  lobby->OnText(link, message.dump());
  for (const auto& text : SinkOf(link).texts) {
    Json j = Json::parse(text, nullptr, false);
    if (j.is_object() && j.value("re", int64_t{-1}) == seq_) return j;
  }
  return Json{{"code", "no_answer"}};
}

// Takes the matching events out, so a second call returns only newer ones; answers and other
// events stay.
std::vector<Json> LocalLobby::Events(Link* link, const std::string& name) {
  std::vector<Json> events;
  auto& texts = SinkOf(link).texts;
  std::erase_if(texts, [&](const std::string& text) {
    Json j = Json::parse(text, nullptr, false);
    if (!j.is_object() || j.value("ev", "") != name) return false;
    events.push_back(std::move(j));
    return true;
  });
  return events;
}

RecordingSink& LocalLobby::SinkOf(Link* link) {
  for (size_t i = 0; i < links_.size(); ++i)
    if (links_[i] == link) return *sinks_[i];
  ADD_FAILURE() << "not a link of this lobby";
  static RecordingSink none;
  return none;
}

bool LocalLobby::Logged(const std::string& part) const {
  for (const auto& line : log)
    if (line.find(part) != std::string::npos) return true;
  return false;
}

}  // namespace tbx::lobby::test
