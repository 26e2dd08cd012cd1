// The lines the program writes on standard error, as the README and
// vellorin(8) list them, held against each other and against the sources
// that write them: a message changed on one side fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "shell.hpp"
#include "written_messages.hpp"

namespace vellorin {
namespace {

const std::string sourceDir = VELLORIN_SOURCE_DIR;

std::string readFile(const std::string& path) { return testing::readFile(sourceDir + "/" + path); }

// A documented line without its date and time; "..." stands for what varies.
std::string withoutTimestamp(const std::string& line) {
  static const std::regex stamp(R"(^(\[mysql\] )?\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::smatch match;
  if (!std::regex_search(line, match, stamp)) throw std::runtime_error("no date and time in: " + line);
  return match[1].str() + line.substr(static_cast<std::size_t>(match.length(0)));
}

// The first column of the README's table under "What it writes on standard error".
std::set<std::string> readmeLines() {
  const std::string readme = readFile("README.md");
  const auto begin = readme.find("### What it writes on standard error");
  const auto end = readme.find("\n#", begin + 1);
  std::istringstream section(readme.substr(begin, end - begin));
  std::set<std::string> lines;
  static const std::regex row(R"(^\| `([^`]+)` \|)");
  for (std::string line; std::getline(section, line);) {
    std::smatch match;
    if (std::regex_search(line, match, row)) lines.insert(withoutTimestamp(match[1].str()));
  }
  return lines;
}

// The .B line after each .TP under DIAGNOSTICS in vellorin(8), unescaped.
std::set<std::string> manPageLines() {
  const std::string page = readFile("docs/vellorin.8");
  const auto begin = page.find(".SH DIAGNOSTICS");
  const auto end = page.find(".SH ", begin + 1);
  std::istringstream section(page.substr(begin, end - begin));
  std::set<std::string> lines;
  bool tagNext = false;
  for (std::string line; std::getline(section, line);) {
    if (tagNext && line.rfind(".B ", 0) == 0) {
      std::string text = line.substr(3);
      for (std::size_t at; (at = text.find(".\\|.\\|.")) != std::string::npos;) text.replace(at, 7, "...");
      lines.insert(withoutTimestamp(text));
    }
    tagNext = line == ".TP";
  }
  return lines;
}

// Every source file of the program, path -> text.
std::map<std::string, std::string> programSources() {
  std::map<std::string, std::string> sources;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(sourceDir + "/src")) {
    const std::string extension = entry.path().extension().string();
    if (entry.is_regular_file() && (extension == ".cpp" || extension == ".hpp"))
      sources[std::filesystem::relative(entry.path(), sourceDir).string()] = testing::readFile(entry.path().string());
  }
  return sources;
}

// Every string literal of a source text, with literals that stand side by
// side (only white space between) joined as the compiler joins them.
std::vector<std::string> literals(const std::string& source) {
  static const std::regex literal(R"lit("((?:[^"\\\n]|\\.)*)")lit");
  std::vector<std::string> pieces;
  std::size_t previousEnd = std::string::npos;
  for (auto it = std::sregex_iterator(source.begin(), source.end(), literal); it != std::sregex_iterator(); ++it) {
    const auto start = static_cast<std::size_t>(it->position(0));
    const bool adjacent = previousEnd != std::string::npos &&
                          source.find_first_not_of(" \n", previousEnd) == start && !pieces.empty();
    if (adjacent) {
      pieces.back() += (*it)[1].str();
    } else {
      pieces.push_back((*it)[1].str());
    }
    previousEnd = start + static_cast<std::size_t>(it->length(0));
  }
  return pieces;
}

// The messages of `written` that no documented line stands for, or that
// could not be followed to a literal, each with where it is written.
std::vector<std::string> undocumented(const std::vector<testing::WrittenMessage>& written,
                                      const std::set<std::string>& documented) {
  std::vector<std::string> missing;
  for (const auto& message : written) {
    // A message that begins with what varies would fit nearly any line.
    const bool checkable = !message.text.empty() && message.text.rfind("...", 0) != 0;
    const bool found = checkable && std::any_of(documented.begin(), documented.end(), [&](const std::string& line) {
                         return testing::couldBeTheSame(message.text, line);
                       });
    if (!found) missing.push_back(message.where + ": \"" + message.text + "\"");
  }
  return missing;
}

std::vector<std::string> fragments(const std::string& documented) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (std::size_t at; (at = documented.find("...", from)) != std::string::npos; from = at + 3)
    parts.push_back(documented.substr(from, at - from));
  parts.push_back(documented.substr(from));
  return parts;
}

TEST(DiagnosticsDocs, ReadmeAndManPageListTheSameLines) {
  const auto readme = readmeLines();
  EXPECT_GE(readme.size(), 9u) << "the README's table was not found whole";
  EXPECT_EQ(readme, manPageLines());
}

TEST(DiagnosticsDocs, EveryMessageTheSourcesWriteIsDocumented) {
  const auto documented = readmeLines();
  const auto written = testing::writtenMessages(programSources());
  EXPECT_GE(written.size(), 20u) << "the sources' messages were not found";
  EXPECT_EQ(undocumented(written, documented), std::vector<std::string>{});
  // And every documented line is one the program writes.
  for (const auto& line : documented) {
    const bool found = std::any_of(written.begin(), written.end(), [&](const testing::WrittenMessage& message) {
      return testing::couldBeTheSame(message.text, line);
    });
    EXPECT_TRUE(found) << "documented, but written nowhere: \"" << line << "\"";
  }
}

// The same reading of a made-up source: a message of its own, and one built
// from a parameter called with a variable the documents do not name, fail;
// documented ones pass.
TEST(DiagnosticsDocs, AMessageWrittenAnywhereNeedsItsDocumentedLine) {
  const std::map<std::string, std::string> fake{{"src/service/widget.cpp", R"(
namespace vellorin {
namespace {
Outcome<> takeFlag(const char* variable) {
  const std::string_view value(environmentValue(variable));
  if (value != "0") return Failure{std::string(variable) + " must be 0 or 1, not '" + std::string(value) + "'"};
  return {};
}
void refuse(const char* variable, const std::string& value) {
  logLine(std::string(variable) + " must be 0 or 1, not '" + value + "'");
}
}  // namespace
void start() {
  logLine("starting vellorin on :9200");
  logLine("the widget is " /* joined */ "frobnicated");
  if (const Outcome<> flag = takeFlag("VELLORIN_PATHS"); !flag) logLine(flag.failure().text);
  if (const Outcome<> flag = takeFlag("VELLORIN_FROBNICATE"); !flag) logLine(flag.failure().text);
  const std::string given = readSetting();
  refuse("VELLORIN_AVAILABLE_WHEN_DONOR", given);
  refuse("VELLORIN_WIDGETS", given);
}
}  // namespace vellorin
)"}};
  const std::vector<std::string> expected{"src/service/widget.cpp:15: \"the widget is frobnicated\"",
                                          "src/service/widget.cpp:17: \"VELLORIN_FROBNICATE must be 0 or 1, not '...'\"",
                                          "src/service/widget.cpp:10: \"VELLORIN_WIDGETS must be 0 or 1, not '...'\""};
  auto missing = undocumented(testing::writtenMessages(fake), readmeLines());
  std::sort(missing.begin(), missing.end());
  auto sortedExpected = expected;
  std::sort(sortedExpected.begin(), sortedExpected.end());
  EXPECT_EQ(missing, sortedExpected);
}

TEST(DiagnosticsDocs, EveryDocumentedLineOfTheClientLibraryIsWhatTheSourcesWrite) {
  std::vector<std::string> pieces;
  for (const auto& [path, text] : programSources())
    for (const auto& piece : literals(text)) pieces.push_back(piece);
  int checked = 0;
  for (const auto& line : readmeLines()) {
    // Elsewhere a varying part may be joined to its neighbours at run time
    // ("listen tcp :" and the port): only the lines whose every fixed part
    // is a literal of its own are held to the literals.
    bool fixedPartsAreLiterals = line.find("...") == std::string::npos;
    for (const char* start : {"the database client library ", "accept loop ended: ", "client session failed: ",
                              "check failed: "})
      fixedPartsAreLiterals = fixedPartsAreLiterals || line.rfind(start, 0) == 0;
    if (!fixedPartsAreLiterals) continue;
    if (line.rfind("[mysql] ", 0) == 0) continue;
    ++checked;
    for (const auto& part : fragments(line)) {
      if (part.empty()) continue;  // a line that ends in what varies
      bool found = false;
      for (const auto& piece : pieces) found = found || piece == part;
      EXPECT_TRUE(found) << "\"" << part << "\" of \"" << line << "\" is no literal of the sources";
    }
  }
  EXPECT_GE(checked, 6);
}

}  // namespace
}  // namespace vellorin
