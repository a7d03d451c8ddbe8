// The text of `quorvel-emu --version`.
#include <fmt/format.h>

#include "Commands.h"
#include "QuorvelEmu/ReportRender.h"

namespace quorvel::tool {
namespace {
#include "QuorvelVersion.inc"
}  // namespace

// The build id is tested by its first character, so an empty string selects the "none" wording.
// The text has no newline at its end. main passes this function to the parser's version flag.
std::string VersionText() {
  std::string text = fmt::format("quorvel-emu {} ({})\nreport schema_version {}\n", kProjectVersion, kGitDescribe,
                                 quorvel::emu::kReportSchemaVersion);
  if (*kImageBuildId != '\0') {
    text += fmt::format("QuorvelSmm.efi built with this tool: build id (SHA-256) {}", kImageBuildId);
  } else {
    text += "QuorvelSmm.efi built with this tool: none (built without the firmware image)";
  }
  return text;
}

}  // namespace quorvel::tool
