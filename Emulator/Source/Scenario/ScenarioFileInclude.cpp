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

[[noreturn]] void FailInclude(const std::string &file_name, const TomlNode &node, const std::string &message,
                              const std::string &hint = "") {
  const TomlPosition begin = node.Where();
  throw ScenarioError{SourceLocation{file_name, static_cast<int>(begin.line), static_cast<int>(begin.column)},
                      kIncludeKey, message, hint};
}

// Each included file is read one level deeper; a real family of platforms
// shares a base or two.
constexpr size_t kMaxIncludeDepth = 64;

}  // namespace

TomlTable &ParseToml(TomlDocument &document, std::string_view text, const std::string &file_name) {
  return document.Parse(text, file_name);
}

namespace {

// Overrides Base with Top: tables (not arrays of tables) merge key by key;
// any other value of Top replaces Base's whole. Nodes are not copied: they
// keep their files and places for error messages.
void Merge(TomlDocument &document, TomlTable &base, const TomlTable &top) {
  for (const TomlEntry &entry : top) {
    TomlTable *existing = TomlDocument::MutableTable(base.Get(entry.key));
    if (existing && entry.value->IsTable()) {
      Merge(document, *existing, *entry.value->AsTable());
    } else {
      document.Set(base, entry);
    }
  }
}

TomlTable &ReadIncluding(TomlDocument &document, const std::string &text, const std::string &file_name,
                         std::vector<std::string> &chain) {
  TomlTable &root = ParseToml(document, text, file_name);
  const TomlNode *include = root.Get(kIncludeKey);
  if (!include) return root;
  const auto *path_value = include->AsString();
  if (!path_value) FailInclude(file_name, *include, "expected a file name (a string)", "include = \"base.toml\"");
  const std::filesystem::path path =
      std::filesystem::path(file_name).parent_path() / std::filesystem::path(std::string(*path_value));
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
  TomlTable &base = ReadIncluding(document, base_text.str(), path.string(), chain);
  chain.pop_back();
  for (const char *own : kOwnKeys) TomlDocument::Erase(base, own);
  TomlDocument::Erase(root, kIncludeKey);
  Merge(document, base, root);
  return base;
}

}  // namespace

const TomlTable &ParseWithIncludes(TomlDocument &document, const std::string &text, const std::string &file_name) {
  std::error_code error;
  std::vector<std::string> chain{std::filesystem::weakly_canonical(file_name, error).string()};
  return ReadIncluding(document, text, file_name, chain);
}

}  // namespace quorvel::emu::scenario_file
