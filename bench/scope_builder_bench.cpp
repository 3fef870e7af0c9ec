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
#include "sample_requests.h"

namespace {

using namespace at;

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
