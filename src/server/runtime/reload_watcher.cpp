#include "server/runtime/reload_watcher.h"

#include <cstring>
#include <utility>

#include "platform/at_sys.h"
#include "server/config/server_config.h"

namespace at {
namespace {

// Entries with these exact names are pruned without being opened:
// caches, version control, virtual environments and build output.
constexpr const char* skippedNames[] = {
    "__pycache__", ".git", ".hg",  ".svn",  ".mypy_cache", ".pytest_cache", ".ruff_cache", ".tox",
    "node_modules", "site-packages", ".venv", "venv", ".build", "build", "dist", ".eggs",
};

// Files whose change restarts the workers: sources, stubs and configuration.
constexpr const char* watchedSuffixes[] = {".py", ".pyi", ".env", ".ini", ".toml", ".cfg"};

constexpr uint64_t hashStart = 0x14650FB0739D0383ULL;
constexpr uint64_t hashPrime = 0x100000001B3ULL;

bool skipped(const char* name) {
  // Hidden entries are left out, except the environment file beside the app.
  if (name[0] == 0 || (name[0] == '.' && std::strcmp(name, ".env") != 0)) return true;
  for (const char* s : skippedNames)
    if (std::strcmp(name, s) == 0) return true;
  return false;
}

bool watched(const char* name) {
  size_t length = std::strlen(name);
  for (const char* suffix : watchedSuffixes) {
    size_t n = std::strlen(suffix);
    if (length >= n && std::memcmp(name + length - n, suffix, n) == 0) return true;
  }
  return false;
}

uint64_t pathHash(const std::string& path) {
  uint64_t h = hashStart;
  for (char c : path) {
    h ^= uint8_t(c);
    h *= hashPrime;
  }
  return h;
}

}  // namespace

ReloadWatcher::ReloadWatcher(std::vector<std::string> roots, uint64_t requestedIntervalMs, uint64_t nowMs)
    : roots_(std::move(roots)),
      intervalMs_(requestedIntervalMs > minIntervalMs ? requestedIntervalMs : minIntervalMs),
      lastScanMs_(nowMs),
      signature_(0) {
  signature_ = scan();
}

ReloadWatcher ReloadWatcher::forConfig(const ServerConfig& config, uint64_t nowMs) {
  std::vector<std::string> roots{"."};
  for (int32_t i = 0; i < config.pythonPaths.count; i++) roots.emplace_back(config.pythonPaths[i]);
  return ReloadWatcher(std::move(roots), config.reloadIntervalMs, nowMs);
}

uint64_t ReloadWatcher::msUntilDue(uint64_t nowMs) const {
  uint64_t due = lastScanMs_ + intervalMs_;
  return due > nowMs ? due - nowMs : 0;
}

bool ReloadWatcher::changed(uint64_t nowMs) {
  if (msUntilDue(nowMs) > 0) return false;
  lastScanMs_ = nowMs;
  uint64_t now = scan();
  if (now == signature_) return false;
  signature_ = now;
  return true;
}

uint64_t ReloadWatcher::scan() const {
  uint64_t signature = 0;
  std::string path;
  for (const std::string& root : roots_) {
    if (root.empty()) continue;  // names no directory
    // Entries of the working directory are known by their bare names.
    path = root == "." ? std::string() : root;
    walk(path, 0, signature);
  }
  return signature;
}

// `path` is the directory's path, empty for the working directory; it is
// extended for each entry and restored before returning.
//
// Symbolic links are not followed into directories, so a link back to an
// ancestor cannot loop and a linked tree elsewhere is not walked. A linked
// file is watched by its target's modification time: editing the target
// edits what the application imports. A dangling link is left out.
void ReloadWatcher::walk(std::string& path, int depth, uint64_t& signature) const {
  if (depth >= maxDepth) return;
  at_dir* dir = at_dir_open(path.empty() ? "." : path.c_str());
  if (!dir) return;
  size_t base = path.size();
  while (const char* name = at_dir_next(dir)) {
    if (skipped(name)) continue;  // "." and ".." begin with a dot
    path.resize(base);
    if (base > 0) path += '/';
    path += name;
    if (at_lstat_is_dir(path.c_str())) {
      walk(path, depth + 1, signature);
    } else if (watched(name)) {
      int64_t mtime = at_mtime_ns(path.c_str());
      if (mtime >= 0) signature += pathHash(path) ^ uint64_t(mtime);
    }
  }
  at_dir_close(dir);
  path.resize(base);
}

}  // namespace at
