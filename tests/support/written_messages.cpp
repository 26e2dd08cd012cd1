#include "written_messages.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <initializer_list>
#include <set>
#include <utility>

namespace vellorin::testing {

namespace {

// ---- Tokens: comments and preprocessor lines dropped, string literals
// side by side joined as the compiler joins them.

enum class Kind { word, literal, number, mark };

struct Token {
  Kind kind;
  std::string text;
  int line;
};

using Tokens = std::vector<Token>;

Tokens tokenize(const std::string& s) {
  Tokens tokens;
  int line = 1;
  bool lineStart = true;
  const auto add = [&](Kind kind, std::string text) {
    if (kind == Kind::literal && !tokens.empty() && tokens.back().kind == Kind::literal) tokens.back().text += text;
    else tokens.push_back({kind, std::move(text), line});
  };
  const auto skipTo = [&](std::size_t from, std::size_t to) {
    line += static_cast<int>(std::count(s.begin() + static_cast<std::ptrdiff_t>(from),
                                        s.begin() + static_cast<std::ptrdiff_t>(std::min(to, s.size())), '\n'));
    return std::min(to, s.size());
  };
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (std::isspace(c)) {
      lineStart = lineStart || c == '\n';
      i = skipTo(i, i + 1);
      continue;
    }
    if (c == '#' && lineStart) {
      std::size_t end = i;
      while (end < s.size() && (s[end] != '\n' || s[end - 1] == '\\')) ++end;
      i = skipTo(i, end);
      continue;
    }
    lineStart = false;
    if (s.compare(i, 2, "//") == 0) {
      i = skipTo(i, s.find('\n', i));
      continue;
    }
    if (s.compare(i, 2, "/*") == 0) {
      const std::size_t end = s.find("*/", i + 2);
      i = skipTo(i, end == std::string::npos ? end : end + 2);
      continue;
    }
    if (std::isalpha(c) || c == '_') {
      std::size_t end = i;
      while (end < s.size() && (std::isalnum(static_cast<unsigned char>(s[end])) || s[end] == '_')) ++end;
      const std::string word = s.substr(i, end - i);
      if (end < s.size() && s[end] == '"' && word.back() == 'R' && word.size() <= 3) {  // R"delimiter(...)delimiter"
        const std::size_t open = s.find('(', end);
        const std::string close = ")" + s.substr(end + 1, open - end - 1) + "\"";
        const std::size_t stop = s.find(close, open);
        add(Kind::literal, s.substr(open + 1, stop - open - 1));
        i = skipTo(i, stop + close.size());
      } else if (end < s.size() && s[end] == '"' && (word == "u8" || word == "u" || word == "U" || word == "L")) {
        i = end;
      } else {
        add(Kind::word, word);
        i = end;
      }
      continue;
    }
    if (std::isdigit(c)) {
      std::size_t end = i;
      while (end < s.size() && (std::isalnum(static_cast<unsigned char>(s[end])) || s[end] == '.' || s[end] == '\''))
        ++end;
      add(Kind::number, s.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '"' || c == '\'') {
      std::string text;
      std::size_t at = i + 1;
      for (; at < s.size() && s[at] != static_cast<char>(c); ++at) {
        if (s[at] == '\\' && at + 1 < s.size()) {
          const char escaped = s[++at];
          text += escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped == '0' ? '\0' : escaped;
        } else {
          text += s[at];
        }
      }
      add(c == '"' ? Kind::literal : Kind::number, text);  // a character is no text
      i = skipTo(i, at + 1);
      continue;
    }
    std::string mark(1, static_cast<char>(c));
    for (const char* pair : {"::", "->", "+=", "&&", "||", "==", "!="})
      if (s.compare(i, 2, pair) == 0) mark = pair;
    add(Kind::mark, mark);
    i += mark.size();
  }
  return tokens;
}

using Range = std::pair<std::size_t, std::size_t>;  // [first, second)

// A mark or a word, never a literal that reads the same.
bool is(const Tokens& t, std::size_t i, const char* text) {
  return i < t.size() && (t[i].kind == Kind::mark || t[i].kind == Kind::word) && t[i].text == text;
}

// The bracket that closes the one at `open`; the end when none does.
std::size_t closing(const Tokens& t, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < t.size(); ++i) {
    if (t[i].kind != Kind::mark) continue;
    const std::string& m = t[i].text;
    if (m == "(" || m == "[" || m == "{") ++depth;
    if ((m == ")" || m == "]" || m == "}") && --depth == 0) return i;
  }
  return t.size();
}

// The first of the marks `stops` at `from` or after, outside any bracket
// opened after `from`; `limit` when none comes before it.
std::size_t upTo(const Tokens& t, std::size_t from, std::size_t limit, std::initializer_list<const char*> stops) {
  for (std::size_t i = from; i < limit; ++i) {
    for (const char* stop : stops)
      if (is(t, i, stop)) return i;
    if (is(t, i, "(") || is(t, i, "[") || is(t, i, "{")) i = closing(t, i);
  }
  return limit;
}

// The parts of `r` between the marks `separator` outside any bracket.
std::vector<Range> split(const Tokens& t, Range r, const char* separator) {
  std::vector<Range> parts;
  std::size_t from = r.first;
  for (std::size_t i = r.first; i < r.second; ++i) {
    if (is(t, i, "(") || is(t, i, "[") || is(t, i, "{")) i = closing(t, i);
    else if (is(t, i, separator)) parts.push_back({from, i}), from = i + 1;
  }
  parts.push_back({from, r.second});
  return parts;
}

// Words that stand where a type's last word would, but end none.
bool endsNoType(const std::string& word) {
  static const std::set<std::string> words{"return", "co_return", "co_await", "co_yield", "case",     "else",
                                           "throw",  "new",       "delete",   "goto",     "sizeof",   "not",
                                           "and",    "or",        "do",       "operator", "typename", "template",
                                           "using",  "namespace", "public",   "private",  "protected"};
  return words.contains(word);
}

// ---- Functions and namespace-scope variables.

struct Function {
  std::string name, file;
  const Tokens* tokens;
  Range parameters;  // inside the parentheses
  Range body;        // inside the braces
};

struct Lambda {
  Range parameters;  // inside the parentheses (empty without them)
  Range body;
  std::size_t introducer;
};

struct Program {
  std::map<std::string, Tokens> files;
  std::vector<Function> functions;
  std::map<std::string, std::pair<const Tokens*, Range>> variables;  // name -> its initializer
};

bool opensScope(const Tokens& t, std::size_t brace) {
  for (std::size_t i = brace; i-- > 0;) {
    const std::string& w = t[i].text;
    if (w == "namespace" || w == "class" || w == "struct" || w == "union" || w == "enum" || w == "extern") return true;
    if (w == ";" || w == "{" || w == "}" || w == ")" || w == "=") return false;
  }
  return false;
}

void collect(Program& program, const std::string& file, const Tokens& t, Range r) {
  for (std::size_t i = r.first; i < r.second; ++i) {
    if (is(t, i, "{")) {
      const std::size_t close = closing(t, i);
      if (opensScope(t, i)) collect(program, file, t, {i + 1, close});
      i = close;
      continue;
    }
    if (t[i].kind != Kind::word) continue;
    std::string name = t[i].text;
    std::size_t open = i + 1;
    if (name == "operator") {  // operator() or operator== and the like
      if (is(t, open, "(") && is(t, open + 1, ")")) name += "()", open += 2;
      for (; open < r.second && !is(t, open, "("); ++open) name += t[open].text;
    }
    if (is(t, open, "(")) {
      const std::size_t close = closing(t, open);
      std::size_t j = close + 1;
      for (bool more = true; more && j < r.second;) {
        const std::string& w = t[j].text;
        if (w == "const" || w == "override" || w == "final" || w == "mutable" || w == "&" || w == "&&") {
          ++j;
        } else if (w == "noexcept") {
          j = is(t, j + 1, "(") ? closing(t, j + 1) + 1 : j + 1;
        } else if (w == "->") {
          while (j < r.second && !is(t, j, "{") && !is(t, j, ";") && !is(t, j, "=")) ++j;
        } else if (w == ":") {  // a constructor's initializers: name(...) or name{...}, with commas between
          for (++j; j < r.second && !is(t, j, "{");) {
            while (j < r.second && (t[j].kind == Kind::word || is(t, j, "::"))) ++j;
            if (is(t, j, "(") || is(t, j, "{")) j = closing(t, j) + 1;
            if (!is(t, j, ",")) break;
            ++j;
          }
        } else {
          more = false;
        }
      }
      if (is(t, j, "{") && !endsNoType(name)) {
        const std::size_t end = closing(t, j);
        program.functions.push_back({name, file, &t, {open + 1, close}, {j + 1, end}});
        i = end;
      } else {
        i = close;
      }
      continue;
    }
    // A variable: `name = ...;`, `name[] = ...;` or `name{...};`, after a type.
    const bool typed = i > r.first && (t[i - 1].kind == Kind::word || is(t, i - 1, "*") || is(t, i - 1, ">"));
    std::size_t after = i + 1;
    if (is(t, after, "[")) after = closing(t, after) + 1;
    if (!typed || opensScope(t, after)) continue;
    if (is(t, after, "=")) {
      const std::size_t end = upTo(t, after + 1, r.second, {";"});
      program.variables[name] = {&t, {after + 1, end}};
      i = end;
    } else if (is(t, after, "{")) {
      program.variables[name] = {&t, {after, closing(t, after) + 1}};
      i = closing(t, after);
    }
  }
}

std::vector<Lambda> lambdasIn(const Tokens& t, Range body) {
  std::vector<Lambda> found;
  for (std::size_t i = body.first; i < body.second; ++i) {
    if (!is(t, i, "[")) continue;
    const std::string& before = t[i - 1].text;
    if (t[i - 1].kind == Kind::word ? before != "return" && before != "co_return" : before == ")" || before == "]")
      continue;  // a subscript
    std::size_t j = closing(t, i) + 1;
    Range parameters{j, j};
    if (is(t, j, "(")) parameters = {j + 1, closing(t, j)}, j = closing(t, j) + 1;
    while (j < body.second && (is(t, j, "mutable") || is(t, j, "constexpr") || is(t, j, "noexcept"))) ++j;
    if (is(t, j, "->"))
      while (j < body.second && !is(t, j, "{")) ++j;
    if (is(t, j, "{")) found.push_back({parameters, {j + 1, closing(t, j)}, i});
  }
  return found;
}

// ---- Following a text back to its literals.

constexpr char hole = '\x01';
constexpr int deepest = 12;
constexpr std::size_t mostPatterns = 400;
using Patterns = std::set<std::string>;

std::string joined(const std::string& a, const std::string& b) {
  if (!a.empty() && !b.empty() && a.back() == hole && b.front() == hole) return a + b.substr(1);
  return a + b;
}

Patterns concatenated(const Patterns& a, const Patterns& b) {
  Patterns out;
  for (const auto& x : a)
    for (const auto& y : b)
      if (out.size() < mostPatterns) out.insert(joined(x, y));
  return out;
}

void add(Patterns& to, const Patterns& more) {
  for (const auto& p : more)
    if (to.size() < mostPatterns) to.insert(p);
}

const Patterns varies{std::string(1, hole)};

struct Frame {
  const Function* function;            // null at namespace scope
  std::vector<Range> arguments{};      // of the call that reached it, in `caller`'s tokens
  const Frame* caller = nullptr;
  const Tokens* callerTokens = nullptr;
  bool bound = false;                  // reached by a call: its parameters are those arguments
  int depth = 0;
};

class Follower {
 public:
  explicit Follower(const Program& program) : program_(program) {}

  // What `r` of `frame`'s tokens can be, as a whole value (`whole`) or as a
  // piece of a longer text, where what a helper returns is what varies.
  Patterns value(const Tokens& t, Range r, const Frame& frame, bool whole) const {
    if (frame.depth > deepest) return varies;
    while (r.first < r.second && is(t, r.first, "(") && closing(t, r.first) + 1 == r.second) ++r.first, --r.second;
    if (r.first >= r.second) return {};
    // cond ? a : b, either of them
    if (const std::size_t ask = upTo(t, r.first, r.second, {"?"}); ask < r.second) {
      const std::size_t colon = upTo(t, ask + 1, r.second, {":"});
      Patterns both = value(t, {ask + 1, colon}, frame, whole);
      add(both, value(t, {colon + 1, r.second}, frame, whole));
      return both;
    }
    const std::vector<Range> pieces = split(t, r, "+");
    if (pieces.size() == 1) return operand(t, r, frame, whole);
    Patterns text{std::string()};
    for (const Range& piece : pieces) text = concatenated(text, operand(t, piece, frame, false));
    return text;
  }

  // What a function returns, called with `arguments` (in `caller`'s tokens).
  Patterns returned(const Function& f, const Tokens& callerTokens, const std::vector<Range>& arguments,
                    const Frame& caller) const {
    const Frame frame{&f, arguments, &caller, &callerTokens, true, caller.depth + 1};
    const Tokens& t = *f.tokens;
    const std::vector<Lambda> lambdas = lambdasIn(t, f.body);
    Patterns out;
    for (std::size_t i = f.body.first; i < f.body.second; ++i) {
      for (const Lambda& l : lambdas)
        if (i >= l.body.first && i < l.body.second) i = l.body.second;
      if (!is(t, i, "return") && !is(t, i, "co_return")) continue;
      const std::size_t end = upTo(t, i + 1, f.body.second, {";"});
      add(out, value(t, {i + 1, end}, frame, true));
      i = end;
    }
    return out;
  }

  const Program& program_;

 private:
  Patterns operand(const Tokens& t, Range r, const Frame& frame, bool whole) const {
    std::size_t i = r.first;
    while (i < r.second && (is(t, i, "*") || is(t, i, "&"))) ++i;
    if (i >= r.second) return {};
    if (is(t, i, "!") || is(t, i, "-") || is(t, i, "~") || is(t, i, "[")) return varies;
    if (is(t, i, "(") && closing(t, i) + 1 == r.second) return value(t, {i + 1, r.second - 1}, frame, whole);
    Patterns base;
    if (t[i].kind == Kind::literal) {
      base = {t[i].text};
      ++i;
    } else if (t[i].kind == Kind::number) {
      base = varies;
      ++i;
    } else if (is(t, i, "{")) {
      base = whole ? elements(t, {i + 1, closing(t, i)}, frame) : varies;
      i = closing(t, i) + 1;
    } else if (t[i].kind == Kind::word || is(t, i, "::")) {
      const std::size_t first = i;
      std::string name;
      bool qualified = false;
      while (i < r.second && (t[i].kind == Kind::word || is(t, i, "::"))) {
        if (t[i].kind == Kind::word) name = t[i].text;
        else qualified = true;
        ++i;
      }
      if (is(t, i, "<")) i = templateEnd(t, i, r.second);
      if (is(t, i, "(") || is(t, i, "{")) {
        const std::size_t close = closing(t, i);
        base = called(t, name, split(t, {i + 1, close}, ","), frame, whole);
        i = close + 1;
      } else {
        base = named(t, name, first, qualified, frame);
      }
    } else {
      return varies;
    }
    while (i < r.second) {  // members, subscripts and calls on what came before
      if (is(t, i, ".") || is(t, i, "->")) {
        const std::string member = i + 1 < r.second ? t[i + 1].text : "";
        i += 2;
        if (is(t, i, "(")) {
          const std::size_t close = closing(t, i);
          if (member == "append") base = concatenated(base, value(t, {i + 1, close}, frame, false));
          i = close + 1;
        }
      } else if (is(t, i, "[")) {
        i = closing(t, i) + 1;
      } else {
        return varies;
      }
    }
    return base;
  }

  static std::size_t templateEnd(const Tokens& t, std::size_t open, std::size_t end) {
    int depth = 0;
    for (std::size_t i = open; i < end; ++i) {
      if (is(t, i, "(") || is(t, i, "[") || is(t, i, "{")) i = closing(t, i);
      else if (is(t, i, "<")) ++depth;
      else if (is(t, i, ">") && --depth == 0) return i + 1;
      else if (is(t, i, ";")) break;
    }
    return open;  // a comparison, not a template's arguments
  }

  Patterns elements(const Tokens& t, Range inside, const Frame& frame) const {
    Patterns out;
    for (const Range& element : split(t, inside, ",")) add(out, value(t, element, frame, true));
    return out;
  }

  Patterns called(const Tokens& t, const std::string& name, const std::vector<Range>& arguments, const Frame& frame,
                  bool whole) const {
    static const std::set<std::string> carriers{"string", "string_view", "move", "forward",
                                                "get",    "get_if",      "optional"};
    if (carriers.contains(name) && !arguments.empty()) return value(t, arguments.front(), frame, whole);
    if (!whole) return varies;
    std::vector<const Function*> definitions;
    for (const Function& f : program_.functions)
      if (f.name == name) definitions.push_back(&f);
    const std::string file = frame.function != nullptr ? frame.function->file : "";
    if (std::any_of(definitions.begin(), definitions.end(), [&](const Function* f) { return f->file == file; }))
      std::erase_if(definitions, [&](const Function* f) { return f->file != file; });
    Patterns out;
    for (const Function* f : definitions) add(out, returned(*f, t, arguments, frame));
    // A value built from the arguments (a type's, as a Failure's text is):
    // not the program's, or returning nothing (a constructor).
    static const std::set<std::string> builders{"unexpected", "make_optional", "pair", "make_pair", "tuple"};
    if (out.empty() && (std::isupper(static_cast<unsigned char>(name.front())) || builders.contains(name)))
      for (const Range& argument : arguments) add(out, value(t, argument, frame, true));
    return out.empty() ? varies : out;
  }

  // A name at `at`: a local, a parameter, a variable at namespace scope.
  Patterns named(const Tokens& t, const std::string& name, std::size_t at, bool qualified, const Frame& frame) const {
    if (!qualified && frame.function != nullptr && frame.function->tokens == &t) {
      const Function& f = *frame.function;
      Frame deeper = frame;
      ++deeper.depth;
      for (std::size_t k = at; k-- > f.parameters.first;) {
        if (t[k].kind != Kind::word || t[k].text != name || !declares(t, k) || !visible(t, f, k, at)) continue;
        return declared(t, k, f, deeper, at);
      }
    }
    if (const auto variable = program_.variables.find(name); variable != program_.variables.end()) {
      const Frame outside{nullptr, {}, nullptr, nullptr, false, frame.depth + 1};
      return value(*variable->second.first, variable->second.second, outside, true);
    }
    return varies;
  }

  // Whether the word at `k` is declared there: a type's last word or mark
  // before it, and an initializer, the end of a parameter or the colon of
  // a range after it.
  static bool declares(const Tokens& t, std::size_t k) {
    if (k < 2 || k + 1 >= t.size() || t[k + 1].kind != Kind::mark) return false;
    static const std::set<std::string> next{"=", "{", "(", ";", ",", ")", ":", "["};
    if (!next.contains(t[k + 1].text)) return false;
    const auto endsType = [&](std::size_t i) {
      return (t[i].kind == Kind::word && !endsNoType(t[i].text)) || is(t, i, ">");
    };
    if (is(t, k - 1, "*") || is(t, k - 1, "&") || is(t, k - 1, "&&")) return endsType(k - 2);
    return endsType(k - 1);
  }

  // Whether the block that holds `k` is still open at `at`.
  static bool visible(const Tokens& t, const Function& f, std::size_t k, std::size_t at) {
    int depth = 0;
    for (std::size_t i = k; i-- > f.body.first;) {
      if (is(t, i, "}")) ++depth;
      if (is(t, i, "{") && depth-- == 0) return at < closing(t, i);
    }
    return true;
  }

  Patterns declared(const Tokens& t, std::size_t k, const Function& f, const Frame& frame, std::size_t at) const {
    const std::string& name = t[k].text;
    std::size_t after = k + 1;
    if (is(t, after, "[")) after = closing(t, after) + 1;
    Patterns out;
    if (is(t, after, "=")) {
      out = value(t, {after + 1, upTo(t, after + 1, t.size(), {";", ",", ")", "}"})}, frame, true);
    } else if (is(t, after, "{") || is(t, after, "(")) {
      out = elements(t, {after + 1, closing(t, after)}, frame);
    } else if (is(t, after, ":")) {  // for (... name : range)
      const std::size_t end = upTo(t, after + 1, t.size(), {")"});
      out = is(t, after + 1, "{") && closing(t, after + 1) + 1 == end ? elements(t, {after + 2, end - 1}, frame)
                                                                      : value(t, {after + 1, end}, frame, true);
    } else if (k >= f.parameters.first && k < f.parameters.second) {
      out = parameter(t, f, k, frame);
    } else {
      for (const Lambda& l : lambdasIn(t, f.body))
        if (k >= l.parameters.first && k < l.parameters.second) return lambdaParameter(t, l, frame);
      out = varies;
    }
    // Text added to it later goes on varying; a new value is one more it can be.
    for (std::size_t i = k + 1; i < at; ++i) {
      if (t[i].text != name || (i > 0 && (is(t, i - 1, ".") || is(t, i - 1, "->")))) continue;
      if (is(t, i + 1, "+=") || (is(t, i + 1, ".") && (is(t, i + 2, "append") || is(t, i + 2, "push_back"))))
        out = concatenated(out, varies);
      else if (is(t, i + 1, "=") && !declares(t, i)) {
        add(out, value(t, {i + 2, upTo(t, i + 2, t.size(), {";"})}, frame, true));
      }
    }
    return out;
  }

  Patterns parameter(const Tokens& t, const Function& f, std::size_t k, const Frame& frame) const {
    std::size_t index = 0;
    for (const Range& p : split(t, f.parameters, ",")) {
      if (k >= p.first && k < p.second) break;
      ++index;
    }
    if (frame.bound) {
      if (index >= frame.arguments.size()) return varies;
      const Patterns given = value(*frame.callerTokens, frame.arguments[index], *frame.caller, true);
      return given.empty() ? varies : given;
    }
    // Not reached by a call: whatever each call in the program gives it.
    Patterns out;
    for (const Function& g : program_.functions) {
      const Tokens& u = *g.tokens;
      for (std::size_t i = g.body.first; i < g.body.second; ++i) {
        if (u[i].text != f.name || !is(u, i + 1, "(")) continue;
        const std::vector<Range> arguments = split(u, {i + 2, closing(u, i + 1)}, ",");
        if (index < arguments.size())
          add(out, value(u, arguments[index], Frame{&g, {}, nullptr, nullptr, false, frame.depth + 1}, true));
      }
    }
    return out.empty() ? varies : out;
  }

  // A parameter of a lambda handed to a call (co_spawn's completion): what
  // the call's other arguments can give it.
  Patterns lambdaParameter(const Tokens& t, const Lambda& l, const Frame& frame) const {
    int depth = 0;
    for (std::size_t i = l.introducer; i-- > frame.function->body.first;) {
      if (is(t, i, ")") || is(t, i, "]") || is(t, i, "}")) ++depth;
      if ((is(t, i, "(") || is(t, i, "[") || is(t, i, "{")) && depth-- == 0) {
        if (!is(t, i, "(")) break;
        Patterns out;
        for (const Range& argument : split(t, {i + 1, closing(t, i)}, ","))
          if (l.introducer < argument.first || l.introducer >= argument.second)
            add(out, value(t, argument, frame, true));
        return out;
      }
    }
    return varies;
  }
};

// The log functions' own bodies pass on what their callers give them.
const std::set<std::string> logFunctions{"logLine", "logEscapedException", "logDatabaseDiagnostic", "formatLogLine"};

}  // namespace

std::vector<WrittenMessage> writtenMessages(const std::map<std::string, std::string>& sources) {
  Program program;
  for (const auto& [path, text] : sources) program.files[path] = tokenize(text);
  for (const auto& [path, tokens] : program.files) collect(program, path, tokens, {0, tokens.size()});
  const Follower follower(program);
  std::vector<WrittenMessage> written;
  // Every call in every file, inside a function found or not.
  for (const auto& [path, t] : program.files) {
    for (std::size_t i = 1; i + 1 < t.size(); ++i) {
      if (!logFunctions.contains(t[i].text) || !is(t, i + 1, "(")) continue;
      const Token& before = t[i - 1];
      if (before.text == "." || before.text == "->" || (before.kind == Kind::word && !endsNoType(before.text)))
        continue;  // a member of something else, or the function's own declaration
      const auto within = std::find_if(program.functions.begin(), program.functions.end(), [&](const Function& f) {
        return f.tokens == &t && f.body.first <= i && i < f.body.second;
      });
      const Function* function = within == program.functions.end() ? nullptr : &*within;
      if (function != nullptr && logFunctions.contains(function->name)) continue;
      const Range text = split(t, {i + 2, closing(t, i + 1)}, ",").front();
      Patterns patterns = follower.value(t, text, Frame{function, {}, nullptr, nullptr, false, 0}, true);
      // logEscapedException adds the exception's text; logDatabaseDiagnostic comes with its own prefix.
      if (t[i].text == "logEscapedException") patterns = concatenated(patterns, varies);
      if (t[i].text == "logDatabaseDiagnostic") patterns = concatenated({"[mysql] "}, patterns);
      const std::string where = path + ":" + std::to_string(t[i].line);
      bool any = false;
      for (std::string pattern : patterns) {
        // No text at all: one of the other values the expression can have.
        if (std::all_of(pattern.begin(), pattern.end(), [](char c) { return c == hole; })) continue;
        for (std::size_t at; (at = pattern.find(hole)) != std::string::npos;) pattern.replace(at, 1, "...");
        written.push_back({where, pattern});
        any = true;
      }
      if (!any) written.push_back({where, ""});
    }
  }
  return written;
}

bool couldBeTheSame(const std::string& written, const std::string& documented) {
  // Each side as characters and holes; a hole takes any text, the other side's holes too.
  const auto parts = [](const std::string& text) {
    std::string out = text;
    for (std::size_t at; (at = out.find("...")) != std::string::npos;) out.replace(at, 3, 1, hole);
    return out;
  };
  const std::string a = parts(written), b = parts(documented);
  std::vector<std::vector<char>> seen(a.size() + 1, std::vector<char>(b.size() + 1, 0));
  const std::function<bool(std::size_t, std::size_t)> fits = [&](std::size_t i, std::size_t j) -> bool {
    if (i == a.size() && j == b.size()) return true;
    if (seen[i][j]) return false;
    seen[i][j] = 1;
    if (i < a.size() && a[i] == hole && (fits(i + 1, j) || (j < b.size() && fits(i, j + 1)))) return true;
    if (j < b.size() && b[j] == hole && (fits(i, j + 1) || (i < a.size() && fits(i + 1, j)))) return true;
    return i < a.size() && j < b.size() && a[i] != hole && b[j] != hole && a[i] == b[j] && fits(i + 1, j + 1);
  };
  return fits(0, 0);
}

}  // namespace vellorin::testing
