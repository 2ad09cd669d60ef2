// Parse throughput of the protocol's JSON reader beside nlohmann-json, on
// typical lobby messages and on a 1 MiB document. Every input must parse with
// both readers to the same values before anything is timed; rounds alternate
// which reader runs first and the figure is the median of per-round ratios.
//   bench_json [rounds]
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_report.h"

#include "online/protocol/json_reader.h"
#include "online/protocol/server_messages.h"

namespace {

// Adjacent raw strings without a comma between them join into one message, so a comma added or
// lost here changes how many messages there are. The list is built once, outside the timed spans.
const std::vector<std::string>& LobbyMessages() {
  static const std::vector<std::string> messages = {
      R"({"re":12,"code":"ok"})",
      R"({"ev":"room.updated","room":{"room":"3f9a0c7e5b2d4e18a6c1f0e2d3b4a596","host":"ABCD-EFGH","host_name":"Pilot",)"
      R"("capacity":4,"players":2,"state":"open","image":"tbx-usa-0a1b2c3d","build":1,"rules":{"laps":3,"track":5,"items":1},)"
      R"("seats":[{"seat":0,"player":"ABCD-EFGH","name":"Pilot","state":"connected","ready":true,"platform":"Linux",)"
      R"("version":"0.1.0","transport":"none","pick":1,"character":4},{"seat":1,"player":"JKLM-NPQR","name":"Guest",)"
      R"("state":"connected","ready":false,"platform":"Linux","version":"0.1.0","transport":"direct","pick":2,"character":7},)"
      R"({"seat":2,"player":"","name":"","state":"empty","ready":false,"platform":"","version":"","transport":"none","pick":0,)"
      R"("character":0},{"seat":3,"player":"","name":"","state":"empty","ready":false,"platform":"","version":"",)"
      R"("transport":"none","pick":0,"character":0}],"created":1766115000,"updated":1766115042}})",
      R"({"re":3,"code":"ok","friends":[{"player":"JKLM-NPQR","name":"Guest","online":true,"state":"hosting",)"
      R"("platform":"Linux","version":"0.1.0","image":"tbx-usa-0a1b2c3d","build":1,"compatible":true},)"
      R"({"player":"STUV-WXYZ","name":"Third","online":false,"state":"online","platform":"","version":"","image":"",)"
      R"("build":0,"compatible":true}]})",
      R"({"ev":"match.peer","room":"3f9a0c7e5b2d4e18a6c1f0e2d3b4a596","seat":1,"player":"JKLM-NPQR","name":"Guest",)"
      R"("ip":"198.51.100.7","port":7101,"lan":["192.168.1.9"],"public_ip":"198.51.100.7","public_port":40000,)"
      R"("candidates":[{"ip":"192.168.1.9","port":7101,"kind":"host"},{"ip":"198.51.100.7","port":40000,"kind":"srflx"}],)"
      R"("same_network":false,"relay":true})",
  };
  return messages;
}

// About 1 MiB: rows of mixed strings, escapes, numbers and nested objects.
const std::string& LargeDocument() {
  static const std::string document = [] {
    std::string text = "[";
    // Stops 256 bytes short of 1 MiB. A row is shorter than that, so the last row and the closing
    // bracket still end below 1 MiB.
    for (int i = 0; text.size() < (1u << 20) - 256; ++i) {
      if (i) text += ",";
      // Raw strings keep the backslashes, so the document holds real JSON escapes that both
      // readers must decode. The score joins two parts: row 12 gives 12 * 37 % 1000 = 444 and 12 %
      // 10 = 2, written as 444.2.
      text += R"({"id":)" + std::to_string(i) + R"(,"name":"player \")" + std::to_string(i) +
              R"(\" caf\u00e9 ol\u00e1","score":)" + std::to_string(i * 37 % 1000) + "." + std::to_string(i % 10) +
              R"(,"online":)" + (i % 2 ? "true" : "false") + R"(,"tags":["a","bb","ccc"],"pos":{"x":-12.5e-1,"y":)" +
              std::to_string(i) + R"(,"z":null}})";
    }
    text += "]";
    return text;
  }();
  return document;
}

// True when our tree holds exactly the values nlohmann's does.
bool SameValue(const tbx::online::json::Value& ours, const nlohmann::json& theirs) {
  using Type = tbx::online::json::Value::Type;
  switch (ours.type) {
    case Type::Null:
      return theirs.is_null();
    case Type::Bool:
      return theirs.is_boolean() && theirs.get<bool>() == ours.boolean;
    case Type::Number:
      if (!theirs.is_number()) return false;
      // Integers are compared as int64_t, because a double would round large ones and hide a
      // difference. If either reader does not hold the number as an integer, the doubles must be
      // exactly equal.
      if (ours.is_integer && (theirs.is_number_integer())) return theirs.get<int64_t>() == ours.integer;
      return theirs.get<double>() == ours.number;
    case Type::String:
      return theirs.is_string() && theirs.get<std::string>() == ours.text;
    case Type::Array: {
      // The sizes are compared first, which keeps the index loop within both arrays.
      if (!theirs.is_array() || !ours.items || ours.items->size() != theirs.size()) return false;
      for (std::size_t i = 0; i < theirs.size(); ++i) {
        if (!SameValue((*ours.items)[i], theirs[i])) return false;
      }
      return true;
    }
    case Type::Object: {
      // Equal counts plus a match for each of our keys mean that, with distinct keys, neither side
      // has an extra one. Members are found by name, so their order does not matter.
      if (!theirs.is_object() || ours.Members().size() != theirs.size()) return false;
      for (const auto& [key, value] : ours.Members()) {
        auto it = theirs.find(key);
        if (it == theirs.end() || !SameValue(value, *it)) return false;
      }
      return true;
    }
  }
  return false;
}

void CheckInput(const std::string& label, const std::string& text) {
  std::string error;
  const auto ours = tbx::online::json::ParseText(text, &error);
  // Ends the run on a failed parse, so the dereference of ours below always has a value.
  bench::Require("json", ours.has_value(), label + " parses with our reader (" + error + ")");
  // The false turns exceptions off: bad input gives a discarded value, which the next check
  // reports by label.
  const auto theirs = nlohmann::json::parse(text, nullptr, false);
  bench::Require("json", !theirs.is_discarded(), label + " parses with nlohmann-json");
  bench::Require("json", SameValue(*ours, theirs), label + ": both readers give the same values");
}

template <typename F>
double TimeSeconds(F&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return bench::SecondsSince(start);
}

// Seconds of `repeat` parses of every text, ours and theirs, in one round.
struct Round {
  double ours = 0.0;
  double theirs = 0.0;
};

// Times both readers over the same texts, one after the other. Each successful parse adds 1 to
// sink, which gives the results a use and lets the check at the end prove that none failed: 4
// messages repeated 20000 times must give 2 * 4 * 20000 = 160000.
Round TimeRound(const std::vector<std::string>& texts, int repeat, bool ours_first) {
  Round r;
  std::size_t sink = 0;
  auto ours = [&] {
    r.ours = TimeSeconds([&] {
      for (int i = 0; i < repeat; ++i) {
        for (const auto& t : texts) sink += tbx::online::json::ParseText(t).has_value();
      }
    });
  };
  auto theirs = [&] {
    r.theirs = TimeSeconds([&] {
      for (int i = 0; i < repeat; ++i) {
        for (const auto& t : texts) sink += !nlohmann::json::parse(t, nullptr, false).is_discarded();
      }
    });
  };
  if (ours_first) {
    ours();
    theirs();
  } else {
    theirs();
    ours();
  }
  bench::Require("json", sink == 2u * texts.size() * static_cast<std::size_t>(repeat), "every timed parse succeeds");
  return r;
}

double Measure(const char* label, const std::vector<std::string>& texts, int repeat, int rounds) {
  std::size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  std::vector<double> ratios;
  double ours_total = 0.0;
  for (int i = 0; i < rounds; ++i) {
    // Our reader goes first in even-numbered rounds counted from 0, so neither side always runs on
    // caches the other has warmed.
    const Round r = TimeRound(texts, repeat, i % 2 == 0);
    // Their time over ours, so above 1 means that our reader is faster: 2.0 s against 1.6 s gives
    // 1.25x.
    ratios.push_back(r.theirs / r.ours);
    ours_total += r.ours;
  }
  // Our reader's throughput from all bytes over all rounds, while the ratio is a median per round;
  // the two can therefore move differently when one round is slow.
  const double mib_s = static_cast<double>(bytes) * repeat * rounds / 1048576.0 / ours_total;
  const double ratio = bench::Median(ratios);
  std::printf("%s: %.0f MiB/s, %.2fx of nlohmann-json\n", label, mib_s, ratio);
  return ratio;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, and max raises it to 1, so there is at least one
  // ratio to take the median of.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const auto& messages = LobbyMessages();
  for (std::size_t i = 0; i < messages.size(); ++i) CheckInput("lobby message " + std::to_string(i + 1), messages[i]);
  CheckInput("the 1 MiB document", LargeDocument());
  // The full road of a lobby text reaches its message records too.
  for (const auto& m : messages) {
    // Parsing as JSON is not enough: a message the protocol layer rejects would not be typical
    // lobby traffic.
    bench::Require("json", tbx::online::ParseServerMessage(m).has_value(), "every lobby message is a server message");
  }

  // The short messages are repeated 20000 times and the large document 20 times, so that one timed
  // span is long against the clock's resolution in both cases.
  const double messages_ratio = Measure("lobby messages", messages, 20000, rounds);
  const double document_ratio = Measure("1 MiB document", {LargeDocument()}, 20, rounds);
  // Both inputs must reach the goal: 1.30x on messages and 0.95x on the document give 0.95x, and
  // the run exits with 1.
  const double worst = std::min(messages_ratio, document_ratio);
  return bench::Finish(
      "json", bench::Format("%.2fx on lobby messages, %.2fx on a 1 MiB document", messages_ratio, document_ratio),
      worst, "nlohmann-json, the lower of both", "1.00x", worst >= 1.0);
}
