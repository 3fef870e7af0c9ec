// Throughput of header compression: decoding a browser's request block (the
// first, which fills the dynamic table, and a repeat, which mostly indexes
// it), Huffman decoding alone, and encoding a typical response. Bytes/s is
// encoded bytes per second of one core; items/s is blocks per second.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "http/hpack_decoder.h"
#include "http/hpack_encoder.h"
#include "http/hpack_huffman.h"
#include "http/hpack_integer.h"

namespace {

using namespace at;

const std::vector<std::pair<std::string, std::string>> browserFields = {
    {":method", "GET"},
    {":scheme", "https"},
    {":authority", "www.example.org"},
    {":path", "/assets/app.js?v=20240101"},
    {"user-agent", "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0"},
    {"accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
    {"accept-language", "en-US,en;q=0.5"},
    {"accept-encoding", "gzip, deflate, br"},
    {"referer", "https://www.example.org/"},
    {"cookie", "session=4f8a9c2e1b7d6035; theme=dark; consent=1"},
};

void writeHuffmanString(const std::string& s, ByteBuffer& into) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
  hpackWriteInteger(uint64_t(HPACKHuffman::encodedLength(p, int64_t(s.size()))), 7, 0x80, into);
  HPACKHuffman::encode(p, int64_t(s.size()), into);
}

// Every field as a literal with incremental indexing and a literal name,
// after size updates to 0 and back that empty the table from earlier runs.
std::string firstRequestBlock() {
  ByteBuffer b;
  hpackWriteInteger(0, 5, 0x20, b);
  hpackWriteInteger(4096, 5, 0x20, b);
  for (const auto& [n, v] : browserFields) {
    b.writeByte(0x40);
    writeHuffmanString(n, b);
    writeHuffmanString(v, b);
  }
  return std::string(b.readableSpan().view());
}

// The same request again: every field indexed from the dynamic table.
std::string repeatRequestBlock() {
  ByteBuffer b;
  for (size_t i = 0; i < browserFields.size(); i++) hpackWriteInteger(62 + i, 7, 0x80, b);
  return std::string(b.readableSpan().view());
}

// Decodes `block` repeatedly on a decoder that has seen the first request.
void runDecode(benchmark::State& state, const std::string& block) {
  const std::string first = firstRequestBlock();
  HPACKDecoder decoder;
  decoder.init(4096);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(block.data());
  int64_t fields = 0;
  decoder.decode(reinterpret_cast<const uint8_t*>(first.data()), int64_t(first.size()), INT64_MAX,
                 [](const HPACKSpan&) {});
  for (auto _ : state) {
    decoder.decode(p, int64_t(block.size()), INT64_MAX, [&](const HPACKSpan& f) { fields += f.valueLength; });
  }
  benchmark::DoNotOptimize(fields);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(block.size()));
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_DecodeFirstRequest(benchmark::State& state) { runDecode(state, firstRequestBlock()); }
BENCHMARK(BM_DecodeFirstRequest);

void BM_DecodeRepeatRequest(benchmark::State& state) { runDecode(state, repeatRequestBlock()); }
BENCHMARK(BM_DecodeRepeatRequest);

void BM_HuffmanDecode(benchmark::State& state) {
  ByteBuffer encoded;
  const std::string& text = browserFields[5].second;
  HPACKHuffman::encode(reinterpret_cast<const uint8_t*>(text.data()), int64_t(text.size()), encoded);
  ByteBuffer out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(HPACKHuffman::decode(encoded.readPointer(), encoded.readableBytes(), out));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * encoded.readableBytes());
}
BENCHMARK(BM_HuffmanDecode);

void BM_EncodeResponse(benchmark::State& state) {
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"content-type", "text/html; charset=utf-8"},
      {"content-length", "5120"},
      {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
      {"server", "ambertail"},
      {"cache-control", "private, max-age=0"},
  };
  ByteBuffer out;
  int64_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    HPACKEncoder::encodeStatus(200, out);
    for (const auto& [n, v] : fields)
      HPACKEncoder::encode(reinterpret_cast<const uint8_t*>(n.data()), int64_t(n.size()),
                           reinterpret_cast<const uint8_t*>(v.data()), int64_t(v.size()), out);
    bytes += out.readableBytes();
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_EncodeResponse);

}  // namespace
