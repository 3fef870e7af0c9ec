// Virtual-environment activation: explicit --venv, inherited VIRTUAL_ENV,
// and the messages of an unusable environment.
#include "python_test_support.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "python/boot.h"

namespace at {
namespace {

// The lib/ directory name of this interpreter's version, e.g. "python3.11";
// free-threaded builds keep theirs apart, e.g. "python3.13t".
#ifdef Py_GIL_DISABLED
constexpr const char* kAbiThread = "t";
#else
constexpr const char* kAbiThread = "";
#endif
const std::string kLibName =
    "python" + std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION) + kAbiThread;

// Every test leaves sys.path, sys.prefix and VIRTUAL_ENV as it found them.
class VirtualenvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("VIRTUAL_ENV");
    ASSERT_EQ(test::runPython("import sys, builtins\n"
                              "builtins._at_saved = (list(sys.path), sys.prefix, sys.exec_prefix)\n"),
              "");
  }
  void TearDown() override {
    unsetenv("VIRTUAL_ENV");
    EXPECT_EQ(test::runPython("import sys, builtins\n"
                              "sys.path[:], sys.prefix, sys.exec_prefix = builtins._at_saved\n"),
              "");
  }

  // A real environment made by the interpreter's own venv module, with one
  // module that exists only in its site-packages. Made once per process.
  static const std::string& realVenv() {
    static std::string path = [] {
      std::string dir = test::moduleDir() + "/venvs/real";
      std::string command =
          std::string(AT_PYTHON_EXECUTABLE) + " -m venv --without-pip '" + dir + "' >/dev/null 2>&1";
      if (std::system(command.c_str()) != 0) return std::string();
      test::writeFile(dir + "/lib/" + kLibName + "/site-packages/at_venv_only.py", "where = 'venv'\n");
      return dir;
    }();
    return path;
  }

  static bool activate(std::optional<std::string> venv, std::string* log, bool noAuto = false) {
    InterpreterOptions options;
    options.venvPath = std::move(venv);
    options.noAutoVenv = noAuto;
    test::StderrCapture capture;
    bool ok = activateVirtualenv(options);
    *log = capture.text();
    return ok;
  }
};

TEST_F(VirtualenvTest, ExplicitVenvMakesItsPackagesImportable) {
  const std::string& venv = realVenv();
  ASSERT_FALSE(venv.empty()) << "python -m venv failed (for Debian's 3.11: is python3.11-venv installed?)";
  std::string log;
  ASSERT_TRUE(activate(venv, &log));
  EXPECT_EQ(log, "");
  std::string site = venv + "/lib/" + kLibName + "/site-packages";
  EXPECT_EQ(test::runPython("import sys, at_venv_only\n"
                            "assert at_venv_only.where == 'venv'\n"
                            "assert sys.path[0] == " + ("'" + site + "'") + ", sys.path\n"
                            "assert sys.prefix == sys.exec_prefix == '" + venv + "'\n"
                            // A venv made without system packages hides the system's.
                            "assert not [p for p in sys.path if 'dist-packages' in p], sys.path\n"),
            "");
  EXPECT_EQ(test::runPython("import sys; sys.modules.pop('at_venv_only')"), "");
}

TEST_F(VirtualenvTest, InheritedVirtualEnvIsUsedUnlessDisabled) {
  const std::string& venv = realVenv();
  ASSERT_FALSE(venv.empty());
  std::string site = venv + "/lib/" + kLibName + "/site-packages";
  setenv("VIRTUAL_ENV", venv.c_str(), 1);
  std::string log;
  ASSERT_TRUE(activate(std::nullopt, &log, /*noAuto=*/true));
  EXPECT_EQ(test::runPython("import sys\nassert '" + site + "' not in sys.path\n"), "");
  ASSERT_TRUE(activate(std::nullopt, &log));
  EXPECT_EQ(log, "");
  EXPECT_EQ(test::runPython("import sys\nassert sys.path[0] == '" + site + "'\n"), "");
}

// Paths are compared by whole components: a sibling whose name only starts
// with the environment's name is not inside it.
TEST_F(VirtualenvTest, SystemPackagesFilterComparesWholeComponents) {
  const std::string& venv = realVenv();
  ASSERT_FALSE(venv.empty());
  std::string sibling = venv + "2/lib/" + kLibName + "/site-packages";
  std::string inside = venv + "/extra/site-packages";
  ASSERT_EQ(test::runPython("import sys\nsys.path.append('" + sibling + "')\nsys.path.append('" + inside + "')\n"),
            "");
  std::string log;
  ASSERT_TRUE(activate(venv, &log));
  EXPECT_EQ(test::runPython("import sys\n"
                            "assert '" + sibling + "' not in sys.path, sys.path\n"
                            "assert '" + inside + "' in sys.path, sys.path\n"),
            "");
}

TEST_F(VirtualenvTest, IncludeSystemSitePackagesKeepsThem) {
  std::string venv = test::moduleDir() + "/venvs/with-system";
  test::writeFile(venv + "/lib/" + kLibName + "/site-packages/.keep", "");
  test::writeFile(venv + "/pyvenv.cfg", "home = /usr/bin\ninclude-system-site-packages = TRUE\n");
  std::string outside = test::moduleDir() + "/elsewhere/site-packages";
  ASSERT_EQ(test::runPython("import sys\nsys.path.append('" + outside + "')\n"), "");
  std::string log;
  ASSERT_TRUE(activate(venv, &log));
  EXPECT_EQ(test::runPython("import sys\n"
                            "assert '" + outside + "' in sys.path\n"
                            "assert sys.path[0] == '" + venv + "/lib/" + kLibName + "/site-packages'\n"),
            "");
}

struct BrokenVenv {
  const char* name;          // directory under the test's venvs folder, or null for a missing one
  const char* sitePackages;  // lib/<this>/site-packages is created when set
  const char* message;       // the expected message after the path (then the wanted name)
};

TEST_F(VirtualenvTest, UnusableEnvironmentsStopOnlyAnExplicitVenv) {
  const BrokenVenv cases[] = {
      {nullptr, nullptr, ""},
      {"empty", nullptr, ""},
      {"old", "python3.9", " was built for python3.9 but the embedded interpreter is "},
      {"many", "python3.10", " was built for python3.10, python3.9 but the embedded interpreter is "},
  };
  for (const BrokenVenv& c : cases) {
    std::string path = test::moduleDir() + "/venvs/" + (c.name ? c.name : "missing");
    SCOPED_TRACE(path);
    std::string expected;
    if (!c.name) {
      expected = "[error] no such virtualenv: " + path + "\n";
    } else if (!c.sitePackages) {
      test::writeFile(path + "/pyvenv.cfg", "");
      expected = "[error] no site-packages directory under " + path + "\n";
    } else {
      test::writeFile(path + "/lib/" + c.sitePackages + "/site-packages/.keep", "");
      if (std::string(c.name) == "many") test::writeFile(path + "/lib/python3.9/site-packages/.keep", "");
      expected = "[error] virtualenv " + path + c.message + kLibName + "\n";
    }
    std::string log;
    EXPECT_FALSE(activate(path, &log));
    EXPECT_EQ(log, expected);
    setenv("VIRTUAL_ENV", path.c_str(), 1);
    EXPECT_TRUE(activate(std::nullopt, &log));
    EXPECT_EQ(log, expected);
    unsetenv("VIRTUAL_ENV");
    EXPECT_FALSE(PyErr_Occurred());
  }
}

// A path that is not UTF-8 is named in the message with its own bytes.
TEST_F(VirtualenvTest, MessagesKeepTheBytesOfTheirPath) {
  std::string missing = test::moduleDir() + "/venvs/missing-\xff";
  std::string empty = test::moduleDir() + "/venvs/empty-\xfe\xc3";
  test::writeFile(empty + "/pyvenv.cfg", "");
  const std::pair<std::string, std::string> cases[] = {
      {missing, "[error] no such virtualenv: " + missing + "\n"},
      {empty, "[error] no site-packages directory under " + empty + "\n"},
  };
  for (const auto& [path, expected] : cases) {
    std::string log;
    EXPECT_FALSE(activate(path, &log));
    EXPECT_EQ(log, expected);
    EXPECT_FALSE(PyErr_Occurred());
  }
}

TEST_F(VirtualenvTest, NothingToActivate) {
  std::string log;
  EXPECT_TRUE(activate(std::nullopt, &log));  // no --venv, no VIRTUAL_ENV
  EXPECT_TRUE(activate(std::string(), &log));  // an empty path
  setenv("VIRTUAL_ENV", "", 1);
  EXPECT_TRUE(activate(std::nullopt, &log));
  setenv("VIRTUAL_ENV", "/nonexistent/at-venv", 1);
  EXPECT_TRUE(activate(std::nullopt, &log, /*noAuto=*/true));
  EXPECT_EQ(log, "");
}

}  // namespace
}  // namespace at
