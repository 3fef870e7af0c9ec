// Cost of one ASGI scope: copying the prototype, adding the request's values
// and releasing the scope again, as a request does. items/s is scopes per
// second of one core.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "asgi/asgi_scope_builder.h"
#include "http/request_parser.h"
#include "python/interpreter.h"

namespace {

using namespace at;

// What a current desktop browser sends for a page: 12 headers, about 500 bytes.
const std::string browserGet =
    "GET /articles/2024/05/choosing-a-server.html?ref=home HTTP/1.1\r\n"
    "Host: www.example.org\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:126.0) Gecko/20100101 Firefox/126.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-GB,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br, zstd\r\n"
    "Referer: https://www.example.org/articles/\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: session=8f2d1c0e9b7a4f36; theme=dark\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "\r\n";

const std::string minimalGet = "GET /api/items%20all HTTP/1.1\r\nHost: localhost\r\n\r\n";

void startInterpreter() {
  static bool started = Interpreter::initialize("/usr/bin/python3.11", nullptr, false);
  if (!started) std::abort();
}

void buildScopes(benchmark::State& state, const std::string& raw, bool withState) {
  startInterpreter();
  std::vector<HTTPHeaderRef> headers(100);
  HTTPRequestHead head;
  const auto* base = reinterpret_cast<const uint8_t*>(raw.data());
  if (!HTTPParser::parse(base, int64_t(raw.size()), 65536, 100, headers.data(), head).isComplete()) std::abort();
  PyObject* lifespan = withState ? at_dict_new() : nullptr;
  auto builder = ASGIScopeBuilder::init("http", "", "127.0.0.1", 8000, lifespan, 65536);
  if (!builder) std::abort();
  PyObject* client = at_tuple2(at_none(), at_none());
  for (auto _ : state) {
    PyObject* scope = builder->build(base, head, headers.data(), client, nullptr, false, false, nullptr);
    if (!scope) std::abort();
    at_decref(scope);
  }
  at_decref(client);
  at_xdecref(lifespan);
  state.SetItemsProcessed(state.iterations());
}

void BM_ScopeBrowserGet(benchmark::State& state) { buildScopes(state, browserGet, false); }
void BM_ScopeMinimalGet(benchmark::State& state) { buildScopes(state, minimalGet, false); }
void BM_ScopeMinimalGetWithState(benchmark::State& state) { buildScopes(state, minimalGet, true); }

BENCHMARK(BM_ScopeBrowserGet);
BENCHMARK(BM_ScopeMinimalGet);
BENCHMARK(BM_ScopeMinimalGetWithState);

}  // namespace
