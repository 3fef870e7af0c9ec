#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace std::string_literals;

#include "http/hpack_decoder.h"
#include "wsgi/wsgi_head_block.h"
#include "wsgi/wsgi_staged_headers.h"

namespace at {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Stages `entries` as the head builder does and encodes them; the fields a
// peer's decoder reads back, or nothing when encoding refused the block.
std::optional<Fields> roundTrip(const Fields& entries, bool truncate = false) {
  ByteBuffer staged;
  WSGIHeadBlock::Writer writer(staged);
  for (auto& [name, value] : entries) writer.add(ByteSpan(std::string_view(name)), ByteSpan(std::string_view(value)));
  writer.finish(200);
  auto view = WSGIHeadBlock::read(ByteSpan(staged.readPointer(), staged.readableBytes()));
  EXPECT_TRUE(view);
  if (truncate) view->entries.count -= 1;
  ByteBuffer lowered, block;
  if (!encodeStagedHeaders(*view, lowered, block)) return std::nullopt;
  HPACKDecoder decoder;
  decoder.init(4096);
  Fields out;
  auto error = decoder.decode(block.readPointer(), block.readableBytes(), 1 << 20, [&](const HPACKSpan& f) {
    out.emplace_back(std::string(f.nameView()), std::string(f.valueView()));
  });
  EXPECT_FALSE(error);
  return out;
}

TEST(StagedHeaders, NamesAreLoweredAndConnectionFieldsLeftOut) {
  auto fields = roundTrip({{"X-Trace", "a b"},
                           {"Connection", "close"},
                           {"Transfer-Encoding", "chunked"},
                           {"Keep-Alive", "timeout=5"},
                           {"Set-Cookie", "a=1"},
                           {"Set-Cookie", "b=2"},
                           {"x-empty", ""}});
  ASSERT_TRUE(fields);
  Fields expected{{"x-trace", "a b"}, {"set-cookie", "a=1"}, {"set-cookie", "b=2"}, {"x-empty", ""}};
  EXPECT_EQ(*fields, expected);
}

TEST(StagedHeaders, RefusesWhatNoStreamCanCarry) {
  const Fields refused[] = {
      {{":status", "200"}},     // an application cannot inject pseudo-headers
      {{"", "x"}},              // empty name
      {{"bad name", "x"}},      // not a token
      {{"x-a", "line\r\nx"}},   // CR LF in a value
      {{"x-a", " padded"}},     // leading white space
      {{"x-a", "nul\0"s}},      // NUL
  };
  for (const Fields& entries : refused) {
    SCOPED_TRACE(entries[0].first + "=" + entries[0].second);
    EXPECT_FALSE(roundTrip(entries));
  }
  EXPECT_FALSE(roundTrip({{"x-a", "1"}}, true));
}

}  // namespace
}  // namespace at
