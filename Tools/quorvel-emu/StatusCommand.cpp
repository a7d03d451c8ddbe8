// `status`: an EFI_STATUS value to its name and a name to its value.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <iostream>

#include "Commands.h"
#include "QuorvelEmu/Report.h"
#include "QuorvelEmu/ScenarioFile.h"

namespace quorvel::tool {
namespace {

using namespace quorvel::emu;

// Prepended to any typed name that lacks it, after upper-casing, so it has to stay in upper case
// itself.
constexpr const char *kStatusPrefix = "EFI_";

// Leading zeros do not mean octal: "010" is 10. A bare "0x" is too short to count as hex and then
// fails on the 'x'. Checking each character first keeps out the sign and leading blanks
// std::stoull would take. Sixteen hex digits fit 64 bits exactly; twenty decimal digits may not,
// so 99999999999999999999 ends in the catch.
std::optional<EFI_STATUS> ParseNumber(const std::string &text) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  if (digits.empty() || digits.size() > (hex ? 16u : 20u)) return std::nullopt;
  for (char c : digits) {
    if (!(hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c)))) {
      return std::nullopt;
    }
  }
  try {
    return std::stoull(digits, nullptr, hex ? 16 : 10);
  } catch (const std::out_of_range &) {
    return std::nullopt;
  }
}

}  // namespace

// The first character decides the direction: a digit means a value, anything else, the empty
// string included, a name.
int StatusCommand(const std::string &value_or_name) {
  if (!value_or_name.empty() && std::isdigit(static_cast<unsigned char>(value_or_name[0]))) {
    const auto value = ParseNumber(value_or_name);
    if (!value) {
      std::cerr << fmt::format("quorvel-emu status: \"{}\" is not a 64-bit number\n", value_or_name);
      return kExitBadInput;
    }
    const std::string name = StatusName(*value);
    // StatusName's result is taken as hex text when it starts with 0x, which marks a value without
    // a name.
    if (name.rfind("0x", 0) == 0) {
      std::cout << fmt::format("{} ({} status with no name)\n", name, EFI_ERROR(*value) ? "an error" : "a warning");
    } else {
      std::cout << name << '\n';
    }
    return kExitSuccess;
  }

  // Names are matched without regard to case, and the EFI_ prefix may be left
  // out: "not_found" is EFI_NOT_FOUND.
  std::string name = value_or_name;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
  if (name.rfind(kStatusPrefix, 0) != 0) name = kStatusPrefix + name;
  if (const auto value = StatusFromName(name)) {
    std::cout << fmt::format("0x{:016X}\n", *value);
    return kExitSuccess;
  }
  // The hint is sought with the word as typed, not the upper-cased, prefixed copy.
  const std::string hint = DidYouMean(value_or_name, KnownStatusNames());
  std::cerr << fmt::format("quorvel-emu status: unknown status name \"{}\"{}\n", value_or_name,
                           hint.empty() ? "" : fmt::format(" ({})", hint));
  return kExitBadInput;
}

}  // namespace quorvel::tool
