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

// Refuses a key or table header of more than kMaxKeyParts parts before the
// parser sees it. The scan follows TOML's strings and comments, counting
// the dots outside them between two delimiters of keys and values
// (= [ ] { } , and the end of a line); a number's one decimal point is
// never near the limit.
void CheckKeyParts(const std::string &text, const std::string &file_name) {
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
          skip_escaped();
        } else if (opens("\"\"\"")) {
          in = In::Code, i += 2, column += 2;
        }
        break;
      case In::MultiLiteral:
        if (opens("'''")) in = In::Code, i += 2, column += 2;
        break;
      case In::Code:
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

toml::table Parse(const std::string &text, const std::string &file_name) {
  CheckKeyParts(text, file_name);
  try {
    return toml::parse(std::string_view(text), std::string_view(file_name));
  } catch (const toml::parse_error &error) {
    const auto begin = error.source().begin;
    throw ScenarioError{SourceLocation{file_name, static_cast<int>(begin.line), static_cast<int>(begin.column)}, "",
                        std::string(error.description()), ""};
  }
}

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
  toml::table root = Parse(text, file_name);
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
