// Throughput of the WebSocket codec's per-byte work: unmasking a small chat
// message and a 64 KiB payload in place (at an odd phase, as a payload that
// arrived in pieces would be), and UTF-8 validation of ASCII and of mixed
// text. Bytes/s is payload bytes per second of one core.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "http/utf8_validator.h"
#include "http/websocket_frame.h"

namespace {

using namespace at;

void BM_Unmask(benchmark::State& state) {
  const int64_t size = state.range(0);
  std::vector<uint8_t> payload(static_cast<size_t>(size));
  for (int64_t i = 0; i < size; i++) payload[size_t(i)] = uint8_t(i * 31);
  const uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  for (auto _ : state) {
    WebSocketCodec::unmask(payload.data(), payload.data(), size, mask, 3);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(BM_Unmask)->Arg(16)->Arg(65536);

void runValidate(benchmark::State& state, const std::string& text) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data());
  bool ok = true;
  for (auto _ : state) {
    UTF8Validator v;
    ok &= v.feed(p, int64_t(text.size())) && v.isComplete();
    benchmark::DoNotOptimize(ok);
  }
  if (!ok) state.SkipWithError("text refused");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// A JSON chat message, repeated to 16 KiB.
void BM_UTF8ValidateASCII(benchmark::State& state) {
  std::string text;
  while (text.size() < 16384) text += R"({"type":"message","room":"general","user":"alice","text":"see you at 10"})";
  runValidate(state, text);
}
BENCHMARK(BM_UTF8ValidateASCII);

// Latin with accents, Greek, CJK and emoji mixed with ASCII, to 16 KiB.
void BM_UTF8ValidateMixed(benchmark::State& state) {
  std::string text;
  while (text.size() < 16384) text += "Grüße, κόσμε! 東京は晴れ 😀 price: 12,50 € — naïve café ";
  runValidate(state, text);
}
BENCHMARK(BM_UTF8ValidateMixed);

}  // namespace
