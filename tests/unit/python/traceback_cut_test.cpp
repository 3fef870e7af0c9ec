// Long tracebacks cut to a log line's room, keeping their end.
#include "python_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/log.h"
#include "python/py_error.h"
#include "python/traceback_cut.h"

namespace at {
namespace {

const std::string kFirst = "Traceback (most recent call last):\n";

// A traceback of `frames` frames ending in `last`.
std::string traceback(int frames, const std::string& last) {
  std::string text = kFirst;
  for (int i = 0; i < frames; i++)
    text += "  File \"/srv/app/module.py\", line " + std::to_string(100 + i) + ", in step" + std::to_string(i) +
            "\n    return step" + std::to_string(i + 1) + "(request)\n";
  return text + last;
}

std::string fit(const std::string& text, int64_t cap) {
  std::string out(size_t(cap), '\0');
  int64_t n = TracebackCut::fit(ByteSpan(text), reinterpret_cast<uint8_t*>(out.data()), cap);
  EXPECT_LE(n, cap);
  out.resize(size_t(n));
  return out;
}

size_t countLines(const std::string& s) { return size_t(std::count(s.begin(), s.end(), '\n')); }

TEST(TracebackCut, ShortTextIsKeptWhole) {
  for (const std::string& text : {std::string(), std::string("ValueError: x\n"), traceback(3, "KeyError: 'k'\n")}) {
    EXPECT_EQ(fit(text, int64_t(text.size())), text);
    EXPECT_EQ(fit(text, 4095), text);
  }
}

// The first line, a marker, and whole last lines: every line is either kept
// or counted, and the kept ones are the end of the text.
TEST(TracebackCut, LongTracebackKeepsItsFirstLineAndItsEnd) {
  const struct {
    int frames;
    int64_t cap;
  } cases[] = {{200, 4095}, {60, 4095}, {500, 4095}, {40, 600}};
  for (const auto& c : cases) {
    const std::string last = "ValueError: the message that matters\n";
    const std::string text = traceback(c.frames, last);
    SCOPED_TRACE(std::to_string(text.size()) + " bytes into " + std::to_string(c.cap));
    ASSERT_GT(int64_t(text.size()), c.cap);
    std::string out = fit(text, c.cap);
    ASSERT_EQ(out.rfind(kFirst + "  ... (", 0), 0u) << out;
    size_t markerEnd = out.find(" lines left out)\n");
    ASSERT_NE(markerEnd, std::string::npos) << out;
    size_t left = std::stoul(out.substr(kFirst.size() + 7, markerEnd - kFirst.size() - 7));
    std::string tail = out.substr(markerEnd + 17);
    EXPECT_EQ(text.compare(text.size() - tail.size(), tail.size(), tail), 0);
    EXPECT_EQ(text[text.size() - tail.size() - 1], '\n');  // whole lines only
    EXPECT_EQ(1 + left + countLines(tail), countLines(text));
    EXPECT_GT(int64_t(out.size()), c.cap - 48 - 80);  // the room is used: at most a line and the marker spare
  }
}

TEST(TracebackCut, OneLineLeftOutIsSingular) {
  const std::string text = kFirst + std::string(200, 'a') + "\n" + std::string(30, 'b') + "\nE: end\n";
  std::string out = fit(text, int64_t(text.size()) - 1);
  EXPECT_EQ(out, kFirst + "  ... (1 line left out)\n" + std::string(30, 'b') + "\nE: end\n");
}

// A last line too long even alone keeps its start (its type and the start of
// its message), cut on a character boundary.
TEST(TracebackCut, OversizedLastLineKeepsItsStart) {
  std::string message = "ValueError: ";
  for (int i = 0; i < 3000; i++) message += "\xc3\xa9";  // é
  const std::string text = traceback(5, message + "\n");
  std::string out = fit(text, 4095);
  ASSERT_EQ(out.rfind(kFirst + "  ... (10 lines left out)\n" + "ValueError: \xc3\xa9", 0), 0u) << out;
  EXPECT_GE(out.size(), 4095u - 48u - 1u);
  std::string kept = out.substr(kFirst.size() + 26);
  EXPECT_EQ(message.compare(0, kept.size(), kept), 0);
  EXPECT_EQ(kept.size() % 2, 0u);  // "ValueError: " is 12 bytes, then whole two-byte characters

  // Without any line feed the text is one line: its start.
  const std::string single(5000, 'x');
  EXPECT_EQ(fit(single, 4095), single.substr(0, 4095 - 48));
}

// Any room, however small: never past it, and once the last line fits
// beside the first line and the marker, the text's end is there.
TEST(TracebackCut, EveryRoomIsRespected) {
  const std::string last = "KeyError: 'k'\n";
  for (const std::string& text : {traceback(12, last), std::string("x\n\n\ny\n"), std::string(300, '\n')}) {
    for (int64_t cap = 0; cap <= int64_t(text.size()) + 1; cap++) {
      std::string out = fit(text, cap);
      ASSERT_LE(int64_t(out.size()), cap);
      if (text.find("KeyError") != std::string::npos && cap >= 2 * (int64_t(kFirst.size()) + 48) + int64_t(last.size()))
        EXPECT_EQ(out.compare(out.size() - last.size(), last.size(), last), 0) << cap << "\n" << out;
    }
  }
}

// Through the logging path: a real exception with a traceback far over a
// line's room gives the context line, then the traceback's first line, the
// marker and its end, in no more than a line's room.
TEST(TracebackCut, LogPendingKeepsTheFinalExceptionLine) {
  std::string code = "import builtins\n";
  for (int i = 0; i < 120; i++)
    code += "def deep_step_" + std::to_string(i) + "():\n    return deep_step_" + std::to_string(i + 1) + "()\n";
  code += "def deep_step_120():\n    raise ValueError('the deep end')\n"
          "builtins._at_deep = deep_step_0\n";
  ASSERT_EQ(test::runPython(code), "");
  PyRef deep = PyRef::stealing(test::evalPython("_at_deep"));
  ASSERT_TRUE(deep);
  ASSERT_EQ(at_call0(deep.borrowed()), nullptr);
  test::StderrCapture capture;
  PyError::logPending("deep call");
  std::string log = capture.text();
  EXPECT_FALSE(PyErr_Occurred());

  const std::string context = "[error] deep call: \n";
  ASSERT_EQ(log.rfind(context + kFirst + "  ... (", 0), 0u) << log;
  const std::string end = "ValueError: the deep end\n\n";
  EXPECT_EQ(log.compare(log.size() - end.size(), end.size(), end), 0) << log;
  EXPECT_NE(log.find("in deep_step_120\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("in deep_step_1\n"), std::string::npos) << log;
  EXPECT_LE(int64_t(log.size() - context.size()), Log::capacity);  // the traceback and its line feed
}

}  // namespace
}  // namespace at
