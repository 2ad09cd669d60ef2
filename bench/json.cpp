// Parse throughput of the protocol's JSON reader beside nlohmann-json, on
// typical lobby messages and on a 1 MiB document.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "online/protocol/json_reader.h"
#include "online/protocol/server_messages.h"

namespace {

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
    for (int i = 0; text.size() < (1u << 20) - 256; ++i) {
      if (i) text += ",";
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

std::size_t TotalBytes(const std::vector<std::string>& texts) {
  std::size_t total = 0;
  for (const auto& t : texts) total += t.size();
  return total;
}

void BM_LobbyMessages_Reader(benchmark::State& state) {
  const auto& messages = LobbyMessages();
  for (auto _ : state) {
    for (const auto& m : messages) benchmark::DoNotOptimize(tbx::online::json::ParseText(m));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes(messages)));
}

void BM_LobbyMessages_Nlohmann(benchmark::State& state) {
  const auto& messages = LobbyMessages();
  for (auto _ : state) {
    for (const auto& m : messages) benchmark::DoNotOptimize(nlohmann::json::parse(m, nullptr, false));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes(messages)));
}

// The full road of a lobby text: JSON tree plus the message records.
void BM_LobbyMessages_ServerMessage(benchmark::State& state) {
  const auto& messages = LobbyMessages();
  for (auto _ : state) {
    for (const auto& m : messages) benchmark::DoNotOptimize(tbx::online::ParseServerMessage(m));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes(messages)));
}

void BM_LargeDocument_Reader(benchmark::State& state) {
  const auto& text = LargeDocument();
  for (auto _ : state) benchmark::DoNotOptimize(tbx::online::json::ParseText(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_LargeDocument_Nlohmann(benchmark::State& state) {
  const auto& text = LargeDocument();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text, nullptr, false));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_LobbyMessages_Reader);
BENCHMARK(BM_LobbyMessages_Nlohmann);
BENCHMARK(BM_LobbyMessages_ServerMessage);
BENCHMARK(BM_LargeDocument_Reader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeDocument_Nlohmann)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
