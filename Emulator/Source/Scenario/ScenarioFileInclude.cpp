// `include = "base.toml"` at the top of a scenario: the included file's
// tables are read first and the including file's keys override them, so a
// family of platforms can share one base.
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Scenario/ScenarioFileReader.h"

namespace quorvel::emu::scenario_file {
namespace {

constexpr const char *kIncludeKey = "include";
// What a scenario says about itself is not inherited from its base.
constexpr const char *kOwnKeys[] = {"name", "description"};

[[noreturn]] void FailInclude(const std::string &file_name, const toml::node &node, const std::string &message,
                              const std::string &hint = "") {
  const auto begin = node.source().begin;
  throw ScenarioError{SourceLocation{file_name, static_cast<int>(begin.line), static_cast<int>(begin.column)},
                      kIncludeKey, message, hint};
}

// The TOML parser follows each part of a dotted key or table header one
// level deeper on its own stack, so a key of many parts would overflow it;
// no scenario needs more than a few.
constexpr size_t kMaxKeyParts = 64;
// Each included file is read one level deeper; a real family of platforms
// shares a base or two.
constexpr size_t kMaxIncludeDepth = 64;

[[noreturn]] void FailAt(const std::string &file_name, int line, int column, const std::string &message,
                         const std::string &hint) {
  throw ScenarioError{SourceLocation{file_name, line, column}, "", message, hint};
}

// What the TOML parser must not be given, refused before it sees the text:
// - a key or table header of more than kMaxKeyParts parts (the scan counts
//   the dots outside strings and comments between two delimiters of keys
//   and values, = [ ] { } , and the end of a line; a number's one decimal
//   point is never near the limit);
// - a character outside ASCII where the parser asks whether it is
//   whitespace: outside strings and comments, and first after the
//   whitespace a line-ending backslash trims in a multi-line string. The
//   parser's table of non-ASCII whitespace has holes it treats as
//   unreachable (undefined behaviour, a crash at best), and TOML allows no
//   such character there anyway, bar that one place in a multi-line string,
//   where an escape (\u00E9) says the same.
void CheckBeforeParsing(const std::string &text, const std::string &file_name) {
  enum class In { Code, Comment, Basic, Literal, MultiBasic, MultiLiteral } in = In::Code;
  size_t dots = 0;
  int line = 1, column = 0;
  int start_line = 1, start_column = 1;
  bool started = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    ++column;
    const bool newline = c == '\n';
    auto opens = [&](const char *quotes) { return text.compare(i, 3, quotes) == 0; };
    // The character after a backslash in a basic string is never a quote
    // that ends it; an escaped line end still ends a line.
    auto skip_escaped = [&] {
      if (i + 1 >= text.size()) return;
      ++i;
      if (text[i] == '\n') {
        ++line, column = 0;
      } else {
        ++column;
      }
    };
    switch (in) {
      case In::Comment:
        if (newline) in = In::Code;
        break;
      case In::Basic:
        if (c == '\\') {
          skip_escaped();
        } else if (c == '"' || newline) {
          in = In::Code;
        }
        break;
      case In::Literal:
        if (c == '\'' || newline) in = In::Code;
        break;
      case In::MultiBasic:
        if (c == '\\') {
          // A line-ending backslash: blanks, then the end of a line, then
          // the whitespace and line ends it trims.
          size_t at = i + 1;
          while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
          if (at < text.size() && (text[at] == '\n' || text.compare(at, 2, "\r\n") == 0)) {
            int trimmed_line = line, trimmed_column = column + static_cast<int>(at - i);
            while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) {
              if (text[at] == '\n') {
                ++trimmed_line, trimmed_column = 0;
              } else {
                ++trimmed_column;
              }
              ++at;
            }
            if (at < text.size() && static_cast<unsigned char>(text[at]) >= 0x80) {
              FailAt(file_name, trimmed_line, trimmed_column + 1,
                     "a character outside ASCII first after a line-ending backslash",
                     "write it as an escape (\\uXXXX), or put an ASCII character before it");
            }
          }
          skip_escaped();
        } else if (opens("\"\"\"")) {
          in = In::Code, i += 2, column += 2;
        }
        break;
      case In::MultiLiteral:
        if (opens("'''")) in = In::Code, i += 2, column += 2;
        break;
      case In::Code:
        if (static_cast<unsigned char>(c) >= 0x80) {
          FailAt(file_name, line, column, "a character outside ASCII outside a string or comment",
                 "keys are ASCII letters, digits, - and _; other text goes in a quoted string");
        }
        if (c == '#') {
          in = In::Comment;
        } else if (c == '"') {
          in = opens("\"\"\"") ? (i += 2, column += 2, In::MultiBasic) : In::Basic;
        } else if (c == '\'') {
          in = opens("'''") ? (i += 2, column += 2, In::MultiLiteral) : In::Literal;
        } else if (c == '=' || c == '[' || c == ']' || c == '{' || c == '}' || c == ',' || newline) {
          dots = 0;
          started = false;
        } else if (c == '.') {
          if (++dots + 1 > kMaxKeyParts) {
            throw ScenarioError{SourceLocation{file_name, start_line, start_column}, "",
                                fmt::format("a key of more than {} parts", kMaxKeyParts),
                                "dotted keys and table headers nest one table per part"};
          }
        }
        if (in != In::Comment && !started && c != ' ' && c != '\t' && !newline && c != '=' && c != '[' &&
            c != ']' && c != '{' && c != '}' && c != ',') {
          started = true;
          start_line = line;
          start_column = column;
        }
        break;
    }
    if (newline) ++line, column = 0;
  }
}

}  // namespace

toml::table ParseToml(const std::string &text, const std::string &file_name) {
  CheckBeforeParsing(text, file_name);
  try {
    return toml::parse(std::string_view(text), std::string_view(file_name));
  } catch (const toml::parse_error &error) {
    const auto begin = error.source().begin;
    throw ScenarioError{SourceLocation{file_name, static_cast<int>(begin.line), static_cast<int>(begin.column)}, "",
                        std::string(error.description()), ""};
  }
}

namespace {

// Overrides Base with Top: tables (not arrays of tables) merge key by key;
// any other value of Top replaces Base's whole. Values are moved, not
// copied, so that they keep their source positions for error messages.
void Merge(toml::table &base, toml::table &top) {
  for (auto &&[key, value] : top) {
    toml::node *existing = base.get(key.str());
    if (existing && existing->is_table() && value.is_table()) {
      Merge(*existing->as_table(), *value.as_table());
    } else if (value.is_table()) {
      base.insert_or_assign(key.str(), std::move(*value.as_table()));
    } else if (value.is_array()) {
      base.insert_or_assign(key.str(), std::move(*value.as_array()));
    } else {
      // The key under a name of its own: clang 14 cannot capture a structured
      // binding in a lambda.
      const std::string_view name = key.str();
      value.visit([&](auto &&leaf) { base.insert_or_assign(name, std::move(leaf)); });
    }
  }
}

toml::table ReadIncluding(const std::string &text, const std::string &file_name, std::vector<std::string> &chain) {
  toml::table root = ParseToml(text, file_name);
  const toml::node *include = root.get(kIncludeKey);
  if (!include) return root;
  const auto *path_value = include->as_string();
  if (!path_value) FailInclude(file_name, *include, "expected a file name (a string)", "include = \"base.toml\"");
  const std::filesystem::path path =
      std::filesystem::path(file_name).parent_path() / std::filesystem::path(path_value->get());
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    FailInclude(file_name, *include, fmt::format("cannot read the included file {}", path.string()),
                "the path is relative to the including file");
  }
  const std::string canonical = std::filesystem::weakly_canonical(path, error).string();
  for (const std::string &earlier : chain) {
    if (earlier == canonical) {
      FailInclude(file_name, *include, fmt::format("include cycle: {} -> {}", fmt::join(chain, " -> "), canonical),
                  "a file may not include itself, directly or through others");
    }
  }
  if (chain.size() >= kMaxIncludeDepth) {
    FailInclude(file_name, *include, fmt::format("more than {} files deep in includes", kMaxIncludeDepth),
                "each included file may include one more");
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream base_text;
  base_text << in.rdbuf();
  if (!in) FailInclude(file_name, *include, fmt::format("cannot read the included file {}", path.string()));
  chain.push_back(canonical);
  toml::table base = ReadIncluding(base_text.str(), path.string(), chain);
  chain.pop_back();
  for (const char *own : kOwnKeys) base.erase(own);
  root.erase(kIncludeKey);
  Merge(base, root);
  return base;
}

}  // namespace

toml::table ParseWithIncludes(const std::string &text, const std::string &file_name) {
  std::error_code error;
  std::vector<std::string> chain{std::filesystem::weakly_canonical(file_name, error).string()};
  return ReadIncluding(text, file_name, chain);
}

}  // namespace quorvel::emu::scenario_file
