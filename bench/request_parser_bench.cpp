// Throughput of the request head parser and the chunked decoder on realistic
// input. Bytes/s is the head bytes parsed per second of one core; items/s is
// heads (or bodies) per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "http/chunked_decoder.h"
#include "http/request_parser.h"
#include "sample_requests.h"

namespace {

using namespace at;

const std::string minimalGet = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";

// What curl sends to a server it takes for a proxy: an absolute-form target.
const std::string absoluteGet =
    "GET http://www.example.org:8080/index.html?x=1 HTTP/1.1\r\n"
    "Host: www.example.org:8080\r\n"
    "User-Agent: curl/7.88.1\r\n"
    "Accept: */*\r\n"
    "Proxy-Connection: Keep-Alive\r\n"
    "\r\n";

const std::string apiPost =
    "POST /api/v1/orders HTTP/1.1\r\n"
    "Host: api.example.org\r\n"
    "Content-Type: application/json\r\n"
    "Content-Length: 348\r\n"
    "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTYifQ.c2lnbmF0dXJl\r\n"
    "Accept: application/json\r\n"
    "User-Agent: python-requests/2.31.0\r\n"
    "\r\n";

void parseHead(benchmark::State& state, const std::string& request, int64_t expectedHeaders) {
  std::vector<HTTPHeaderRef> headers(100);
  HTTPRequestHead head;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(request.data());
  const int64_t count = int64_t(request.size());
  HTTPParseResult check = HTTPParser::parse(bytes, count, 32768, 100, headers.data(), head);
  if (!check.isComplete() || head.headerCount != expectedHeaders) {
    state.SkipWithError("the sample request does not parse as expected");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes);
    HTTPParseResult r = HTTPParser::parse(bytes, count, 32768, 100, headers.data(), head);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * count);
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.counters["head_bytes"] = double(count);
}

void BM_ParseBrowserGet(benchmark::State& state) { parseHead(state, browserGet, 12); }
void BM_ParseMinimalGet(benchmark::State& state) { parseHead(state, minimalGet, 1); }
void BM_ParseApiPost(benchmark::State& state) { parseHead(state, apiPost, 6); }
void BM_ParseAbsoluteGet(benchmark::State& state) { parseHead(state, absoluteGet, 4); }

// A 64 KiB body sent in 4 KiB chunks, decoded into a body buffer as the
// server does.
void BM_DecodeChunkedBody(benchmark::State& state) {
  std::string body;
  const std::string chunk(4096, 'x');
  for (int i = 0; i < 16; i++) body += "1000\r\n" + chunk + "\r\n";
  body += "0\r\n\r\n";
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(body.data());
  std::vector<uint8_t> out(16 * 4096);
  for (auto _ : state) {
    ChunkedDecoder decoder;
    int64_t consumed = 0, filled = 0;
    auto outcome = decoder.decode(bytes, int64_t(body.size()), consumed, [&](const uint8_t* p, int64_t n) {
      std::memcpy(out.data() + filled, p, size_t(n));
      filled += n;
      return true;
    });
    benchmark::DoNotOptimize(outcome);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
  state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_ParseBrowserGet);
BENCHMARK(BM_ParseMinimalGet);
BENCHMARK(BM_ParseApiPost);
BENCHMARK(BM_ParseAbsoluteGet);
BENCHMARK(BM_DecodeChunkedBody);

}  // namespace
