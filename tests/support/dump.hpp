// Test support: the text of an all-thread stack dump, split as a reader would split it.
//
// A dump is one entry per thread: a header line, then its body, one or more lines of frames or
// one label for a thread whose stack could not be taken:
//
//   thread 4242 "poc-case" [R running]:
//     #0  0x000055d0c0ffee00 in orvane::runtime::DumpAllStacks(...) at stack_dump.cpp:120
//     <thread did not answer within 500 ms>
//     ... deeper frames not taken
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/sanitizer.hpp"

namespace orvane::test {

// `DumpEntry` is one thread's entry.
struct DumpEntry {
  pid_t tid = 0;
  std::string name;
  std::string state;              // the text between the brackets
  std::vector<std::string> body;  // the lines below the header

  // `FrameWith` is the first frame line that holds `text`, or null.
  const std::string* FrameWith(std::string_view text) const {
    for (const std::string& line : body) {
      if (line.starts_with("  #") && line.find(text) != std::string::npos) return &line;
    }
    return nullptr;
  }
  bool HasFrame(std::string_view text) const { return FrameWith(text) != nullptr; }

  // `Labelled` is true when the body is one label that starts with "<" `prefix`.
  bool Labelled(std::string_view prefix) const {
    return body.size() == 1 && body[0].starts_with("  <" + std::string(prefix));
  }

  // Under ThreadSanitizer a blocked thread may not answer in time: it is then labelled.
  bool HeldBackBySanitizer() const {
    return kThreadSanitizer && Labelled("thread did not answer within");
  }
};

// `Dump` is the text and its entries, in the order written.
struct Dump {
  std::string text;
  std::vector<DumpEntry> entries;

  const DumpEntry* Find(pid_t tid) const {
    for (const DumpEntry& e : entries) {
      if (e.tid == tid) return &e;
    }
    return nullptr;
  }
  const DumpEntry* FindName(std::string_view name) const {
    for (const DumpEntry& e : entries) {
      if (e.name == name) return &e;
    }
    return nullptr;
  }
};

// What the text given to `ParseDump` holds.
enum class DumpText {
  kWhole,     // one whole dump and nothing else: any line out of format fails the test
  kEmbedded,  // a dump among other output: other lines are skipped and end the entry before
};

// `ParseDump` splits `text` into entries. For `kWhole` it also fails the test when the text does
// not end in a line feed or when an entry has no body.
inline Dump ParseDump(std::string text, DumpText kind = DumpText::kWhole) {
  static const std::regex header(R"re(thread (\d+) "([^"]*)" \[([^\]]*)\]:)re");
  static const std::regex frame(R"(  #\d+ +0x[0-9a-f]{16} in .+)");
  static const std::regex label(R"(  <[^>]+>|  \.\.\. deeper frames not taken)");
  const bool whole = kind == DumpText::kWhole;
  Dump dump{std::move(text), {}};
  if (whole) {
    EXPECT_TRUE(dump.text.empty() || dump.text.back() == '\n');
  }
  std::istringstream lines(dump.text);
  std::string line;
  std::smatch m;
  bool inEntry = false;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, m, header)) {
      dump.entries.push_back({std::stoi(m[1]), m[2], m[3], {}});
      inEntry = true;
    } else if (inEntry && (std::regex_match(line, frame) || std::regex_match(line, label))) {
      dump.entries.back().body.push_back(line);
    } else {
      if (whole) {
        ADD_FAILURE() << "line out of format: \"" << line << "\"";
      }
      inEntry = false;
    }
  }
  if (whole) {
    for (const DumpEntry& e : dump.entries) EXPECT_FALSE(e.body.empty()) << "thread " << e.tid;
  }
  return dump;
}

}  // namespace orvane::test
