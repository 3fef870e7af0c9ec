// The source watcher behind --reload: which edits change the signature of
// the watched trees, how deep it looks, links, and how often it scans.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "server/config/server_config.h"
#include "server/runtime/reload_watcher.h"

namespace {

namespace fs = std::filesystem;
using at::ReloadWatcher;

// A fresh tree under /tmp, removed at the end of the scope. Files get
// explicit modification times, so an edit never depends on the clock's
// granularity.
class Tree {
 public:
  // mkdtemp replaces the XXXXXX in tmpl in place and returns null on failure, which leaves root_
  // empty; tests assert on that before using the tree.
  Tree() {
    char tmpl[] = "/tmp/at_reload_XXXXXX";
    const char* made = mkdtemp(tmpl);
    root_ = made ? made : "";
  }
  ~Tree() {
    std::error_code ignored;
    // An empty root means nothing was created, so nothing is removed.
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }
  const std::string& root() const { return root_; }
  std::string at(const std::string& rel) const { return root_ + "/" + rel; }

  // Creates the file (and its folders) with modification time `seconds`.
  void write(const std::string& rel, int64_t seconds = 1000) const {
    // Parent folders are created first, so nested paths such as "pkg/sub/deep.py" need no separate
    // mkdir.
    fs::create_directories(fs::path(at(rel)).parent_path());
    std::ofstream(at(rel)) << "x = 1\n";
    // The time is set after writing, because writing the file would otherwise leave it with the
    // current clock time.
    touch(rel, seconds);
  }
  void touch(const std::string& rel, int64_t seconds) const {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    // AT_SYMLINK_NOFOLLOW sets the times of a link itself, so touching a link path never moves its
    // target's time.
    ASSERT_EQ(utimensat(AT_FDCWD, at(rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << rel;
  }
  void mkdir(const std::string& rel) const { fs::create_directories(at(rel)); }
  void link(const std::string& target, const std::string& rel) const { fs::create_symlink(target, at(rel)); }
  void remove(const std::string& rel) const { fs::remove_all(at(rel)); }
  void rename(const std::string& from, const std::string& to) const { fs::rename(at(from), at(to)); }

  // Builds a new watcher on each call with interval 0 and start 0, so every call rescans the tree
  // and no state is carried between calls.
  uint64_t signature() const { return ReloadWatcher({root_}, 0, 0).signature(); }

 private:
  std::string root_;
};

// A file below `n` nested folders: "d/d/.../d/m.py".
std::string nestedFile(int n) {
  std::string path;
  // For example, nestedFile(2) is "d/d/m.py" and nestedFile(0) is just "m.py".
  for (int i = 0; i < n; i++) path.append("d/");
  path.append("m.py");
  return path;
}

// The contribution of one file, computed independently of the watcher.
uint64_t contribution(const std::string& path, int64_t seconds) {
  // Hashes the path one byte at a time (xor, then multiply by the constant), then xors in the
  // modification time in nanoseconds; 1000 s becomes 1000000000000. The tests require the watcher
  // to produce exactly this value for each file.
  uint64_t h = 0x14650FB0739D0383ULL;
  for (char c : path) {
    h ^= uint8_t(c);
    h *= 0x100000001B3ULL;
  }
  return h ^ uint64_t(seconds * 1000000000LL);
}

// A small application tree with everything the watcher must leave out.
void writeProject(const Tree& t) {
  // Every file gets the default time of 1000 s. The watched ones are app.py, the two pkg modules
  // and .env; the rest are kinds or places that the cases below show are left out.
  t.write("app.py");
  t.write("pkg/mod.py");
  t.write("pkg/sub/deep.py");
  t.write(".env");
  t.write("notes.txt");
  t.write("README.md");
  t.write(".hidden.py");
  t.write("__pycache__/app.cpython-311.pyc");
  t.write("pkg/__pycache__/mod.py");
  t.write(".git/hooks/post.py");
  t.write("node_modules/lib/x.py");
  t.write("venv/lib/site.py");
  t.write("build/lib/app.py");
  t.write(".idea/workspace.py");
}

TEST(ReloadWatcher, EditsThatChangeTheSignatureAndEditsThatDoNot) {
  struct Case {
    const char* name;
    std::function<void(const Tree&)> edit;
    bool changes;
  };
  // Taken together, the cases show that .py, .pyi, .env, .toml, .ini and .cfg files count,
  // including renames that keep the time. Text, markdown, json, backup files, hidden entries,
  // caches, pruned folders and empty folders do not count.
  const Case cases[] = {
      {"touching app.py", [](const Tree& t) { t.touch("app.py", 2000); }, true},
      {"touching a module two folders down", [](const Tree& t) { t.touch("pkg/sub/deep.py", 2000); }, true},
      {"adding a module", [](const Tree& t) { t.write("pkg/new.py"); }, true},
      {"removing a module", [](const Tree& t) { t.remove("pkg/mod.py"); }, true},
      {"renaming a module, time kept", [](const Tree& t) { t.rename("pkg/mod.py", "pkg/other.py"); }, true},
      {"renaming a folder", [](const Tree& t) { t.rename("pkg/sub", "pkg/sub2"); }, true},
      {"touching .env", [](const Tree& t) { t.touch(".env", 2000); }, true},
      {"adding a stub", [](const Tree& t) { t.write("pkg/mod.pyi"); }, true},
      {"adding an env file", [](const Tree& t) { t.write("prod.env"); }, true},
      {"adding settings", [](const Tree& t) {
         t.write("pyproject.toml");
       }, true},
      {"adding an ini file", [](const Tree& t) { t.write("pkg/app.ini"); }, true},
      {"adding a cfg file", [](const Tree& t) { t.write("setup.cfg"); }, true},
      {"touching text and markdown", [](const Tree& t) {
         t.touch("notes.txt", 2000);
         t.touch("README.md", 2000);
         t.write("pkg/data.json");
         t.write("app.py.bak");
       }, false},
      {"touching a hidden module", [](const Tree& t) {
         t.touch(".hidden.py", 2000);
         t.write(".other.toml");
       }, false},
      {"editing caches", [](const Tree& t) {
         t.touch("__pycache__/app.cpython-311.pyc", 2000);
         t.write("__pycache__/stale.py");
         t.touch("pkg/__pycache__/mod.py", 2000);
       }, false},
      {"editing pruned folders", [](const Tree& t) {
         t.touch(".git/hooks/post.py", 2000);
         t.touch("node_modules/lib/x.py", 2000);
         t.touch("venv/lib/site.py", 2000);
         t.touch("build/lib/app.py", 2000);
         t.write("dist/pkg/app.py");
         t.write("pkg/site-packages/m.py");
       }, false},
      {"editing a hidden folder", [](const Tree& t) { t.touch(".idea/workspace.py", 2000); }, false},
      {"adding an empty folder", [](const Tree& t) { t.mkdir("pkg/empty"); }, false},
  };
  // Each case starts from a new tree, so one edit never leaks into the next comparison.
  for (const Case& c : cases) {
    Tree t;
    ASSERT_FALSE(t.root().empty());
    writeProject(t);
    uint64_t before = t.signature();
    c.edit(t);
    EXPECT_EQ(t.signature() != before, c.changes) << c.name;
  }
}

TEST(ReloadWatcher, LooksTwelveFolderLevelsDeepAndNoDeeper) {
  struct Case {
    int levels;
    bool watched;
  };
  // Files under 0 to 12 nested folders are watched; at 13 or more folders the walk has stopped.
  const Case cases[] = {{0, true}, {11, true}, {12, true}, {13, false}, {14, false}};
  for (const Case& c : cases) {
    Tree t;
    std::string file = nestedFile(c.levels);
    t.write(file);
    uint64_t before = t.signature();
    // Only a file the walk reached can change the signature when its time moves from 1000 to 2000.
    t.touch(file, 2000);
    EXPECT_EQ(t.signature() != before, c.watched) << c.levels << " levels";
  }
}

TEST(ReloadWatcher, SymbolicLinksToFoldersAreNotFollowed) {
  Tree t;
  Tree outside;
  t.write("app.py");
  t.write("pkg/mod.py");
  outside.write("lib/far.py");
  // Baseline taken before any links exist; adding links to folders must leave it unchanged.
  uint64_t plain = t.signature();
  // A loop back to an ancestor: followed, the walk would go down it to the
  // depth limit, and every file would count once per level.
  t.link("..", "pkg/up");
  // An absolute link to the tree's own root is a second loop, reached by a different path than
  // "..".
  t.link(t.root(), "pkg/root");
  t.link(outside.root(), "elsewhere");
  EXPECT_EQ(t.signature(), plain);
  outside.touch("lib/far.py", 2000);
  EXPECT_EQ(t.signature(), plain) << "a linked tree elsewhere was walked";
}

TEST(ReloadWatcher, ALinkedFileIsWatchedByItsTarget) {
  Tree t;
  Tree outside;
  outside.write("shared.py");
  t.link(outside.at("shared.py"), "app.py");
  t.link(outside.at("missing.py"), "gone.py");  // dangling: left out
  uint64_t before = t.signature();
  // The signature is exactly one contribution: the link's own path combined with its target's time
  // of 1000. The dangling link adds nothing.
  EXPECT_EQ(before, contribution(t.at("app.py"), 1000));
  outside.touch("shared.py", 2000);
  // Touching the target in the other tree changes the time read through the link.
  EXPECT_NE(t.signature(), before);
}

TEST(ReloadWatcher, SignatureIsTheSumOfPathHashesAndTimesWhateverTheOrder) {
  Tree a;
  Tree b;
  const char* files[] = {"z.py", "a.py", "m/k.py", "m/b.toml", "q/r/s.cfg"};
  uint64_t expected = 0;
  for (size_t i = 0; i < 5; i++) {
    // Times 1000 to 1004 give each file its own contribution, so a file counted twice or missed
    // would show.
    a.write(files[i], 1000 + int64_t(i));
    expected += contribution(a.at(files[i]), 1000 + int64_t(i));
  }
  // b gets the same files in reverse order (i runs from 4 down to 0), so creation order cannot
  // matter.
  for (size_t i = 5; i-- > 0;) b.write(files[i], 1000 + int64_t(i));
  uint64_t inB = 0;
  // b's paths are hashed separately, because the full path is part of each contribution.
  for (size_t i = 0; i < 5; i++) inB += contribution(b.at(files[i]), 1000 + int64_t(i));
  EXPECT_EQ(a.signature(), expected);
  EXPECT_EQ(b.signature(), inB);
  // Roots add up the same way in either order.
  EXPECT_EQ(ReloadWatcher({a.root(), b.root()}, 0, 0).signature(),
            ReloadWatcher({b.root(), a.root()}, 0, 0).signature());
  // With two roots the result is the 64-bit wrapping sum of both trees' totals.
  EXPECT_EQ(ReloadWatcher({a.root(), b.root()}, 0, 0).signature(), expected + inB);
}

TEST(ReloadWatcher, TheWorkingDirectoryIsWalkedByBareNames) {
  Tree t;
  t.write("app.py");
  t.write("pkg/mod.py", 1500);
  // The current directory is saved and restored around forConfig, so that later tests keep their
  // working directory.
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(t.root().c_str()), 0);
  at::ServerConfig config;
  config.pythonPaths.append("pkg");
  ReloadWatcher watcher = ReloadWatcher::forConfig(config, 0);
  ASSERT_EQ(chdir(saved), 0);
  // The working directory comes first as ".", followed by each pythonPaths entry as given.
  EXPECT_EQ(watcher.roots(), (std::vector<std::string>{".", "pkg"}));
  // pkg/mod.py counts twice: under "." and as a root of its own.
  EXPECT_EQ(watcher.signature(),
            contribution("app.py", 1000) + 2 * contribution("pkg/mod.py", 1500));
}

TEST(ReloadWatcher, ScansAtMostOncePerIntervalOfAtLeast100Ms) {
  struct Case {
    uint64_t requestedMs;
    uint64_t intervalMs;
  };
  // Requests below 100 ms are raised to 100 ms; 100 and 500 ms are kept as they are.
  const Case cases[] = {{0, 100}, {50, 100}, {99, 100}, {100, 100}, {500, 500}};
  for (const Case& c : cases) {
    Tree t;
    t.write("app.py");
    // start is an arbitrary clock reading in milliseconds, and all later times are offsets from
    // it.
    const uint64_t start = 10000;
    ReloadWatcher watcher({t.root()}, c.requestedMs, start);
    EXPECT_EQ(watcher.intervalMs(), c.intervalMs) << c.requestedMs;
    // For a 100 ms interval, 10 ms after start there are 90 ms left.
    EXPECT_EQ(watcher.msUntilDue(start + 10), c.intervalMs - 10) << c.requestedMs;
    t.touch("app.py", 2000);
    // Not due yet: the edit waits for the next scan.
    EXPECT_FALSE(watcher.changed(start + c.intervalMs - 1)) << c.requestedMs;
    EXPECT_TRUE(watcher.changed(start + c.intervalMs)) << c.requestedMs;
    // After the scan at the deadline, the next one is due a full interval later.
    EXPECT_EQ(watcher.msUntilDue(start + c.intervalMs), c.intervalMs) << c.requestedMs;
    // Reported once; the same sources later are no change.
    EXPECT_FALSE(watcher.changed(start + 3 * c.intervalMs)) << c.requestedMs;
  }
}

}  // namespace
