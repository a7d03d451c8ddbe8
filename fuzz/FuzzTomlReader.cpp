// fuzz-toml: the platform's TOML reader (Scenario/TomlDocument.h) against
// toml++, input by input. Both must accept or both refuse, and an accepted
// document must be the same in both: the same keys (toml++ sorts them; ours
// keep file order), types and values, and the same line and column for each
// key and value. A disagreement, a crash or a sanitizer report is a finding.
//
// Where toml++ 3.3 departs from TOML 1.0 our reader follows the standard,
// and the target knows each such case (TomlPlusPlusDeparts below): toml++'s
// refusal is then not a finding: a time of 60 seconds (a leap second, which
// TOML's times allow after RFC 3339), a fraction of a second of more digits
// than toml++ reads (TOML has them cut to what a reader holds), and a
// number of more than 126 characters or 128 digits (TOML sets no length). And where toml++ is undefined
// (its table of non-ASCII whitespace treats some characters as unreachable)
// it is not given the input at all: text we refuse that holds such a
// character anywhere, or text that holds one outside strings and comments.
#include <stdexcept>

// toml++'s checks of its own state: one that fails means toml++ reached a
// state it did not expect on this input (a '[' before the end of a line, a
// NUL), where it would go on undefined; the input is then not compared.
namespace {
struct TomlPlusPlusLost {};
}  // namespace
#undef NDEBUG
#define TOML_ASSERT(expr) ((expr) ? static_cast<void>(0) : throw TomlPlusPlusLost{})
#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "QuorvelEmu/ScenarioFile.h"
#include "Scenario/TomlDocument.h"

namespace {

using quorvel::emu::ScenarioError;
using namespace quorvel::emu::scenario_file;

[[noreturn]] void Disagree(const std::string &what) {
  std::fprintf(stderr, "fuzz-toml: our reader and toml++ disagree: %s\n", what.c_str());
  __builtin_trap();
}

// Where toml++ asks whether a character outside ASCII is whitespace: outside
// strings and comments, and first after the whitespace a line-ending
// backslash trims in a multi-line basic string.
bool TomlPlusPlusUndefined(std::string_view text) {
  enum class In { Code, Comment, Basic, Literal, MultiBasic, MultiLiteral } in = In::Code;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto opens = [&](const char *quotes) { return text.compare(i, 3, quotes) == 0; };
    switch (in) {
      case In::Comment:
        if (c == '\n') in = In::Code;
        break;
      case In::Basic:
        if (c == '\\') {
          ++i;
        } else if (c == '"' || c == '\n') {
          in = In::Code;
        }
        break;
      case In::Literal:
        if (c == '\'' || c == '\n') in = In::Code;
        break;
      case In::MultiBasic:
        if (c == '\\') {
          size_t at = i + 1;
          while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) ++at;
          if (at > i + 1 && at < text.size() && static_cast<unsigned char>(text[at]) >= 0x80) return true;
          ++i;
        } else if (opens("\"\"\"")) {
          in = In::Code, i += 2;
        }
        break;
      case In::MultiLiteral:
        if (opens("'''")) in = In::Code, i += 2;
        break;
      case In::Code:
        if (static_cast<unsigned char>(c) >= 0x80) return true;
        if (c == '#') {
          in = In::Comment;
        } else if (c == '"') {
          in = opens("\"\"\"") ? (i += 2, In::MultiBasic) : In::Basic;
        } else if (c == '\'') {
          in = opens("'''") ? (i += 2, In::MultiLiteral) : In::Literal;
        }
        break;
    }
  }
  return false;
}

bool HoldsLeapSecond(const TomlNode &node) {
  if (const TomlDateTime *value = node.AsDateTime(); value && node.Type() != TomlType::kLocalDate) {
    return value->second == 60;
  }
  if (const TomlArray *array = node.AsArray()) {
    for (const TomlNode &item : *array) {
      if (HoldsLeapSecond(item)) return true;
    }
  }
  if (const TomlTable *table = node.AsTable()) {
    for (const TomlEntry &entry : *table) {
      if (HoldsLeapSecond(*entry.value)) return true;
    }
  }
  return false;
}

// Where toml++ refuses, against TOML 1.0, what we accept.
bool TomlPlusPlusDeparts(const TomlTable &ours, std::string_view their_error) {
  if (their_error.find("expected second between 0 and 59") != std::string_view::npos) return HoldsLeapSecond(ours);
  // TOML truncates a fraction of a second finer than a reader holds;
  // toml++ refuses one of more digits than it reads, and a floating-point
  // number of more than 128 digits, which TOML puts no limit on.
  return their_error.find("fractional component exceeds maximum precision") != std::string_view::npos ||
         their_error.find("exceeds length limit of 128 digits") != std::string_view::npos ||
         their_error.find("numeric value too long to identify type") != std::string_view::npos;
}

std::string Place(const TomlPosition &where) {
  return std::to_string(where.line) + ":" + std::to_string(where.column);
}
std::string Place(const toml::source_position &where) {
  return std::to_string(where.line) + ":" + std::to_string(where.column);
}

void SamePlace(const TomlPosition &ours, const toml::source_position &theirs, const std::string &what) {
  if (ours.line != theirs.line || ours.column != theirs.column) {
    Disagree(what + " is at " + Place(ours) + " for us, " + Place(theirs) + " for toml++");
  }
}

void SameNode(const TomlNode &ours, const toml::node &theirs, const std::string &path);

void SameTable(const TomlTable &ours, const toml::table &theirs, const std::string &path) {
  if (ours.Size() != theirs.size()) {
    Disagree(path + ": " + std::to_string(ours.Size()) + " keys for us, " + std::to_string(theirs.size()) +
             " for toml++");
  }
  for (const TomlEntry &entry : ours) {
    const std::string key_path = path + "." + std::string(entry.key);
    const auto found = theirs.find(entry.key);
    if (found == theirs.end()) Disagree(key_path + ": a key toml++ does not have");
    SamePlace(entry.KeyWhere(), found->first.source().begin, key_path + " (the key)");
    SameNode(*entry.value, found->second, key_path);
  }
}

void SameDate(const TomlDateTime &ours, const toml::date &theirs, const std::string &path) {
  if (ours.year != theirs.year || ours.month != theirs.month || ours.day != theirs.day) Disagree(path + ": date");
}
void SameTime(const TomlDateTime &ours, const toml::time &theirs, const std::string &path) {
  if (ours.hour != theirs.hour || ours.minute != theirs.minute || ours.second != theirs.second ||
      ours.nanosecond != theirs.nanosecond) {
    Disagree(path + ": time");
  }
}

void SameNode(const TomlNode &ours, const toml::node &theirs, const std::string &path) {
  const auto type_is = [&](toml::node_type type) {
    if (theirs.type() != type) Disagree(path + ": another type in toml++");
  };
  switch (ours.Type()) {
    case TomlType::kString:
      type_is(toml::node_type::string);
      if (*ours.AsString() != theirs.as_string()->get()) Disagree(path + ": another string");
      break;
    case TomlType::kInteger:
      type_is(toml::node_type::integer);
      if (*ours.AsInteger() != theirs.as_integer()->get()) Disagree(path + ": another integer");
      break;
    case TomlType::kFloat: {
      type_is(toml::node_type::floating_point);
      const double a = *ours.AsFloat(), b = theirs.as_floating_point()->get();
      if (std::isnan(a) != std::isnan(b) || (!std::isnan(a) && (a != b || std::signbit(a) != std::signbit(b)))) {
        Disagree(path + ": another floating-point number");
      }
      break;
    }
    case TomlType::kBoolean:
      type_is(toml::node_type::boolean);
      if (*ours.AsBoolean() != theirs.as_boolean()->get()) Disagree(path + ": another boolean");
      break;
    case TomlType::kLocalDate:
      type_is(toml::node_type::date);
      SameDate(*ours.AsDateTime(), theirs.as_date()->get(), path);
      break;
    case TomlType::kLocalTime:
      type_is(toml::node_type::time);
      SameTime(*ours.AsDateTime(), theirs.as_time()->get(), path);
      break;
    case TomlType::kLocalDateTime:
    case TomlType::kOffsetDateTime: {
      type_is(toml::node_type::date_time);
      const toml::date_time &value = theirs.as_date_time()->get();
      SameDate(*ours.AsDateTime(), value.date, path);
      SameTime(*ours.AsDateTime(), value.time, path);
      if (value.offset.has_value() != (ours.Type() == TomlType::kOffsetDateTime)) Disagree(path + ": offset or not");
      if (value.offset && value.offset->minutes != ours.AsDateTime()->offset_minutes) Disagree(path + ": offset");
      break;
    }
    case TomlType::kArray: {
      type_is(toml::node_type::array);
      const TomlArray &array = *ours.AsArray();
      const toml::array &other = *theirs.as_array();
      if (array.Size() != other.size()) Disagree(path + ": another length of array");
      for (size_t i = 0; i < array.Size(); ++i) SameNode(array[i], other[i], path + "[" + std::to_string(i) + "]");
      break;
    }
    case TomlType::kTable:
      type_is(toml::node_type::table);
      SameTable(*ours.AsTable(), *theirs.as_table(), path);
      break;
  }
  SamePlace(ours.Where(), theirs.source().begin, path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Keys of tens of thousands of parts overflow toml++'s stack; a scenario
  // is a few kilobytes.
  if (size > 16384) return 0;
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  TomlDocument document;
  const TomlTable *ours = nullptr;
  std::string our_error;
  try {
    ours = &document.Parse(text, "fuzz.toml");
  } catch (const ScenarioError &error) {
    if (error.where.line <= 0 || error.where.column <= 0 || error.message.empty()) {
      Disagree("a refusal without its place or message: " + error.message);
    }
    our_error = error.message;
  }
  // TOML allows no control character but tab and the line feed (after a
  // carriage return or not) anywhere, raw; toml++ fails its own assertions
  // on some (a NUL after '[').
  const bool control = std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') || byte == 0x7F;
  });
  if (control) {
    if (ours) Disagree("a raw control character accepted");
    return 0;
  }
  // On text we refuse, toml++ may look at a character outside ASCII as
  // possible whitespace wherever its reading stopped.
  const bool non_ascii =
      std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if ((!ours && non_ascii) || TomlPlusPlusUndefined(text)) return 0;
  toml::table theirs;
  try {
    theirs = toml::parse(text, std::string_view("fuzz.toml"));
  } catch (const TomlPlusPlusLost &) {
    return 0;
  } catch (const toml::parse_error &error) {
    if (ours && !TomlPlusPlusDeparts(*ours, error.description())) {
      Disagree("toml++ refuses what we accept: " + std::string(error.description()) + " at " +
               Place(error.source().begin));
    }
    return 0;
  }
  // The reader's own limits (TomlDocument::kMaxKeyParts, kMaxNesting),
  // which toml++ sets elsewhere.
  const bool own_limit = our_error.find("a key of more than") != std::string::npos ||
                         our_error.find("nested more than") != std::string::npos;
  if (!ours && !own_limit) Disagree("toml++ accepts what we refuse: " + our_error);
  if (!ours) return 0;
  SameTable(*ours, theirs, "");
  return 0;
}
