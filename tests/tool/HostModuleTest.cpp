// quorvel-emu holds no module code of its own: host-build runs load the host
// module object beside it (QuorvelSmmHost.so), image runs never do.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "QuorvelEmu/HostModule.h"
#include "emulator/Image/ImageTestSupport.h"
#include "support/ToolRun.h"

namespace quorvel::emu::test {
namespace {

bool Has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// Under gdb, a breakpoint set by the plain name of a module routine before
// the run waits for the host module object and stops in it; a global of
// another source file than the frame's (the timer library's mTscFrequency)
// and one of the entry's own frame (gImageHandle) read the values the
// report's module_state shows.
TEST(HostModule, BreakpointByPlainNameUnderGdb) {
  if (std::system("command -v gdb >/dev/null 2>&1") != 0) GTEST_SKIP() << "gdb is not installed";
  const std::string object = (std::filesystem::path(QUORVEL_EMU_BINARY).parent_path() / kHostModuleFileName).string();
  // LeakSanitizer cannot run under a debugger (the sanitizer build).
  const ToolRun run = RunCommandLine(
      "ASAN_OPTIONS=detect_leaks=0 timeout 120 gdb -nx -batch -ex 'set breakpoint pending on' -ex 'break QuorvelSmmEntryPoint' -ex run"
      " -ex 'info symbol $pc' -ex 'print/x mTscFrequency' -ex 'print/x gImageHandle' -ex delete -ex continue"
      " --args '" + std::string(QUORVEL_EMU_BINARY) + "' run --quiet");
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_TRUE(Has(run.out, "Breakpoint 1, QuorvelSmmEntryPoint (ImageHandle=")) << run.out << run.err;
  EXPECT_TRUE(Has(run.out, "in section .text of " + object)) << run.out;
  const std::vector<std::string> printed = PrintedValues(run.out);
  ASSERT_EQ(printed.size(), 2u) << run.out;
  EXPECT_TRUE(SameValue(printed[0], ReportedGlobal(run.out, "mTscFrequency"))) << printed[0] << "\n" << run.out;
  EXPECT_NE(std::stoull(printed[0], nullptr, 16), 0u) << run.out;
  EXPECT_TRUE(SameValue(printed[1], ReportedGlobal(run.out, "gImageHandle"))) << printed[1] << "\n" << run.out;
  EXPECT_TRUE(Has(run.out, "exited normally")) << run.out;
}

// A tool whose host module object is missing, is no shared object, or is a
// shared object without the host build's table stops a host-build run with
// the set-up exit code (3) and a message that names the object's path and
// prints no report; an image run, which needs no host build, still runs.
TEST(HostModule, MissingOrWrongObjectIsASetUpError) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("quorvel-host-module-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::filesystem::path tool = folder / "quorvel-emu";
  std::filesystem::copy_file(QUORVEL_EMU_BINARY, tool, std::filesystem::copy_options::overwrite_existing);
  const std::filesystem::path object = folder / kHostModuleFileName;
  const std::string other_library = "/lib/x86_64-linux-gnu/libm.so.6";
  struct Case {
    const char *why;
    std::string content_from;  // a file to copy in as the object; "" for none
    std::string text;          // or this text as its bytes
    std::string message;
  };
  const Case cases[] = {
      {"missing", "", "", "the host build of the module (QuorvelSmmHost.so) is missing: tried " + object.string()},
      {"not a shared object", "", "not an object\n", object.string() + ": cannot load the host build of the module: "},
      {"a shared object of something else", other_library, "",
       object.string() + ": not a host build of QuorvelSmm (it has no QuorvelHostModuleExports)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    std::filesystem::remove(object);
    if (!c.content_from.empty()) {
      if (!std::filesystem::exists(c.content_from)) continue;
      std::filesystem::copy_file(c.content_from, object);
    } else if (!c.text.empty()) {
      std::ofstream(object) << c.text;
    }
    for (const char *command : {"run", "check " QUORVEL_SOURCE_DIR "/examples/default.toml"}) {
      SCOPED_TRACE(command);
      const ToolRun run = RunCommandLine("'" + tool.string() + "' " + command);
      EXPECT_EQ(run.exit_code, 3) << run.err;
      EXPECT_TRUE(Has(run.err, "quorvel-emu: " + c.message)) << run.err;
      EXPECT_TRUE(run.out.empty()) << run.out;
    }
  }
  if (std::string why; !kShippedImage.empty() && ImageHostingAvailable(&why)) {
    const ToolRun image_run = RunCommandLine("'" + tool.string() + "' run --quiet --image '" + kShippedImage + "'");
    EXPECT_EQ(image_run.exit_code, 0) << image_run.err;
    EXPECT_TRUE(Has(image_run.out, "result       EFI_SUCCESS")) << image_run.out;
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace quorvel::emu::test
