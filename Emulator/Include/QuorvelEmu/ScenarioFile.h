// Reading a scenario file (TOML) into the schema, with every mistake reported
// as a ScenarioError that names file, line, column and key; the embedded
// default scenario; the name hints the reader and the command line share.
#pragma once

#include <string>
#include <vector>

#include "QuorvelEmu/Scenario.h"

namespace quorvel::emu {

// The healthy platform that `quorvel-emu run` uses without a file; parsed
// from the embedded copy of examples/default.toml.
ScenarioSpec DefaultScenario();
const char *DefaultScenarioText();

// Bad scenario input: names the file, line, column and key, with a hint.
struct ScenarioError {
  SourceLocation where;
  std::string key;      // dotted key path, e.g. "hobs[1].guid"
  std::string message;  // what is wrong
  std::string hint;     // e.g. "did you mean gPlatformInfoHobGuid?"; may be empty
  std::string What() const;  // "file:line:column: key: message (hint)"
};

// Name hints shared by the scenario reader and the command line: "did you
// mean X?" for the candidate nearest to Word (case, '-' and '_' ignored), or
// "" when none is near; and every status name that StatusName gives.
std::string DidYouMean(const std::string &word, const std::vector<std::string> &candidates);
std::vector<std::string> KnownStatusNames();

// Parse a scenario; throws ScenarioError on any bad input.
ScenarioSpec ParseScenarioText(const std::string &text, const std::string &file_name);
ScenarioSpec LoadScenarioFile(const std::string &path);

}  // namespace quorvel::emu
