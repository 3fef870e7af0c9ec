#pragma once
// The Python side of the server: the source of the "_ambertail" module,
// executed once at interpreter start-up. It holds the pure coordination
// work (protocol detection, event loops, tasks and futures, the lifespan
// driver, loop shutdown, virtualenv activation, the WSGI file wrapper).

namespace at {

inline constexpr const char* supportModuleName = "_ambertail";
extern const char* const supportModuleSource;

}  // namespace at
