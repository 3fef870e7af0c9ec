#pragma once
// Watches the application's source trees for --reload by polling: each scan
// walks the trees and folds every watched file's path and modification time
// into one 64-bit signature, so a change is one comparison. No file-system
// notification facility is used, which keeps it working on every file system.
#include <cstdint>
#include <string>
#include <vector>

namespace at {

struct ServerConfig;

class ReloadWatcher {
 public:
  // Scans are never closer together than this, whatever --reload-interval says.
  static constexpr uint64_t minIntervalMs = 100;
  // Directories this many levels below a root or deeper are not visited.
  static constexpr int maxDepth = 13;

  // Watches `roots` (walked in order), scanning at most every
  // `requestedIntervalMs` (but at least minIntervalMs apart). The first scan
  // runs here, at `nowMs`.
  ReloadWatcher(std::vector<std::string> roots, uint64_t requestedIntervalMs, uint64_t nowMs);
  // The server's watcher: the working directory, then every --python-path entry.
  static ReloadWatcher forConfig(const ServerConfig& config, uint64_t nowMs);

  // The time between two scans; a supervisor waits at most this long between checks.
  uint64_t intervalMs() const { return intervalMs_; }
  // Milliseconds left at `nowMs` before the next scan is due (0 when it is).
  uint64_t msUntilDue(uint64_t nowMs) const;
  // Scans when one is due; true when the sources changed since the last scan.
  bool changed(uint64_t nowMs);
  // Walks every root now and returns the signature of what it found.
  uint64_t scan() const;
  // The signature of the last scan.
  uint64_t signature() const { return signature_; }
  const std::vector<std::string>& roots() const { return roots_; }

 private:
  // Adds the contributions of the tree at `path` (`depth` levels below its root).
  void walk(std::string& path, int depth, uint64_t& signature) const;

  std::vector<std::string> roots_;  // directories walked by every scan, in order
  uint64_t intervalMs_;             // least time between two scans
  uint64_t lastScanMs_;             // monotonic time of the last scan
  uint64_t signature_;              // result of the last scan
};

}  // namespace at
