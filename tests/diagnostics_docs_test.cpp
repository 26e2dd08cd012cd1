// The lines the program writes on standard error, as the README and
// vellorin(8) list them, held against each other and against the sources
// that write them: a message changed on one side fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "shell.hpp"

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

// Every string literal of a source file, with literals that stand side by
// side (only white space between) joined as the compiler joins them.
std::vector<std::string> literals(const std::string& path) {
  const std::string source = readFile(path);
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

// The texts the program writes itself, from the files that write them.
const std::vector<std::string> messageSources = {"src/probe/auth_methods.cpp", "src/probe/connection_options.cpp",
                                                 "src/service/main.cpp",         "src/service/listener.cpp",
                                                 "src/service/client_room.cpp", "src/probe/settings.cpp",
                                                 "src/probe/galera_check.cpp"};
// How its own lines begin: a literal that starts one of these is the start of a message.
const std::vector<std::string> messageStarts = {"the database client library ", "starting vellorin",
                                                "accept loop ended", "client session failed", "check failed", "listen tcp :", "accept tcp ",
                                                "out of descriptors", "VELLORIN_"};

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
  std::vector<std::string> written;
  for (const auto& path : messageSources)
    for (const auto& piece : literals(path))
      for (const auto& start : messageStarts)
        if (piece.rfind(start, 0) == 0) written.push_back(piece);
  EXPECT_GE(written.size(), 8u) << "the sources' messages were not found";
  for (const auto& piece : written) {
    bool found = false;
    for (const auto& line : documented) {
      const auto first = fragments(line).front();
      // A literal that is a whole message is documented as it is; one that
      // a varying part follows is the start of a documented line.
      found = found || line == piece || (line != first && first.rfind(piece, 0) == 0);
    }
    EXPECT_TRUE(found) << "not in the README and vellorin(8): \"" << piece << "\"";
  }
}

TEST(DiagnosticsDocs, EveryDocumentedLineOfTheClientLibraryIsWhatTheSourcesWrite) {
  std::vector<std::string> pieces;
  for (const auto& path : messageSources)
    for (const auto& piece : literals(path)) pieces.push_back(piece);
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
