// `quorvel-emu run --image` as a user runs it: the report of the image, the
// files it refuses (exit 2, nothing run), a faulting image (exit 3), and a
// breakpoint in module code under gdb.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "QuorvelEmu/HostModule.h"
#include "support/ToolRun.h"
#include "emulator/Image/ImageTestSupport.h"
#include "emulator/Image/PeImageBuilder.h"
#include <nlohmann/json.hpp>

namespace quorvel::emu::test {
namespace {

const std::string kExamples = std::string(QUORVEL_SOURCE_DIR) + "/examples/";

bool Has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// The shipped image on the default platform prints the host build's log and
// outcome, and its result decides the exit code as the module's does.
TEST(ImageCommandLine, RunsTheShippedImage) {
  SKIP_WITHOUT_IMAGE_HOSTING();
  SKIP_WITHOUT_BUILT_IMAGE();
  const ToolRun run = RunTool("run --image '" + kShippedImage + "'");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(Has(run.out, "Quorvel Smm  Driver - Entry")) << run.out;
  EXPECT_TRUE(Has(run.out, "InfoWord 0x12345678  InfoByte 0x0000005A  InfoPair 0xCAFEF00D 0x0BADBEEF")) << run.out;
  EXPECT_TRUE(Has(run.out, "QuorvelSmm EFI_SUCCESS")) << run.out;
  EXPECT_TRUE(run.err.empty()) << run.err;

  const ToolRun refused =
      RunTool("run --quiet --image '" + kShippedImage + "' '" + kExamples + "install-refused.toml'");
  EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
}

// An image whose file name is not UTF-8 and holds a control character runs
// with a valid JSON report (the raw name kept as hex) and a text log that
// shows the name escaped.
TEST(ImageCommandLine, FileNameThatIsNotTextStaysValid) {
  SKIP_WITHOUT_IMAGE_HOSTING();
  SKIP_WITHOUT_BUILT_IMAGE();
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("quorvel-\xFF\x1b-" + std::to_string(::getpid()) + ".efi");
  std::filesystem::copy_file(kShippedImage, path, std::filesystem::copy_options::overwrite_existing);
  const ToolRun json_run = RunTool("run --json --image '" + path.string() + "'");
  EXPECT_EQ(json_run.exit_code, 0) << json_run.err;
  const nlohmann::json report = nlohmann::json::parse(json_run.out);
  EXPECT_EQ(report["images"][0]["name"], "quorvel-\xEF\xBF\xBD\x1b-" + std::to_string(::getpid()));
  EXPECT_EQ(report["images"][0]["name_bytes"].get<std::string>().substr(0, 26), "71 75 6F 72 76 65 6C 2D FF");
  const ToolRun text_run = RunTool("run --quiet --image '" + path.string() + "'");
  EXPECT_EQ(text_run.exit_code, 0) << text_run.err;
  EXPECT_TRUE(Has(text_run.out, "quorvel-\\xFF\\x1B-")) << text_run.out;
  EXPECT_FALSE(Has(text_run.out, "\x1b")) << text_run.out;
  std::filesystem::remove(path);
}

// An image whose entry rewrites a boot-services slot (without bringing the
// CRC32 up to date) runs to its end; the report names the slot and the
// mismatch as changes by the module, seen on the return from its entry,
// and lists no violation: hooking is allowed.
TEST(ImageCommandLine, ImageThatHooksAServiceIsObserved) {
  SKIP_WITHOUT_IMAGE_HOSTING();
  PeImageBuilder builder;
  builder.Text({
      0x48, 0x8B, 0x42, 0x60,                          // mov rax, [rdx + 0x60]  (SystemTable->BootServices)
      0x48, 0xC7, 0x40, 0x40, 0x00, 0x00, 0x00, 0x00,  // mov qword [rax + 0x40], 0  (->AllocatePool)
      0x31, 0xC0,                                      // xor eax, eax
      0xC3,                                            // ret
  });
  const std::string path = builder.WriteTo("cli-hook");
  const ToolRun run = RunTool("run --json --image '" + path + "'");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const nlohmann::json report = nlohmann::json::parse(run.out);
  ASSERT_EQ(report["table_changes"].size(), 2u) << report["table_changes"].dump();
  const nlohmann::json &slot = report["table_changes"][0];
  EXPECT_EQ(slot["table"], "BootServices");
  EXPECT_EQ(slot["field"], "AllocatePool");
  EXPECT_EQ(slot["after"], "0x0000000000000000");
  EXPECT_EQ(slot["seen"].get<std::string>().rfind("on return from ", 0), 0u) << slot.dump();
  EXPECT_EQ(report["table_changes"][1]["field"], "Hdr.CRC32");
  EXPECT_TRUE(report["table_changes"][1]["crc_mismatch"]);
  EXPECT_TRUE(report["violations"].empty()) << report["violations"].dump();
  std::filesystem::remove(path);
}

// A file the loader refuses stops the tool with exit code 2 and a message
// that names the file and the reason; no report is printed, since nothing
// ran.
TEST(ImageCommandLine, RefusesBadImages) {
  PeImageBuilder i386;
  i386.Text({0xC3});
  i386.machine = 0x014C;
  const std::string i386_path = i386.WriteTo("cli-i386");
  const std::string patching =
      (std::filesystem::temp_directory_path() / ("quorvel-image-cli-settings-" + std::to_string(::getpid()) + ".toml"))
          .string();
  std::ofstream(patching) << ReadTextFile(kExamples + "default.toml") << "\n[settings]\nDebugPropertyMask = 0x2F\n";
  const std::string patching_path =
      (std::filesystem::temp_directory_path() / ("quorvel-image-cli-path-" + std::to_string(::getpid()) + ".toml"))
          .string();
  std::ofstream(patching_path) << ReadTextFile(kExamples + "default.toml")
                               << "\n[settings]\nUartPciPath = [{ device = 28, function = 0, pm_register = 0x40 }]\n";
  struct Case {
    const char *why;
    std::string image;
    std::string scenario;
    std::string message;
  };
  const Case cases[] = {
      {"a text file", kExamples + "default.toml", "", kExamples + "default.toml: not a PE image: no MZ signature"},
      {"an image for another machine", i386_path, "", i386_path + ": built for i386"},
      {"no such file", "/nonexistent.efi", "", "/nonexistent.efi: "},
      {"a scenario that patches fixed settings", kShippedImage, patching,
       "fixed setting 'DebugPropertyMask' is built into the image; patching fixed settings needs the host build"},
      {"a scenario that patches a byte-array fixed setting", kShippedImage, patching_path,
       "fixed setting 'UartPciPath' is built into the image; patching fixed settings needs the host build"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    if (c.image.empty()) continue;  // the image build is off
    const ToolRun run = RunTool("run --image '" + c.image + "' " + (c.scenario.empty() ? "" : "'" + c.scenario + "'"));
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_TRUE(Has(run.err, c.message)) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
  std::filesystem::remove(i386_path);
  std::filesystem::remove(patching);
  std::filesystem::remove(patching_path);
}

// An image that dereferences a null pointer stops the run with exit code 3:
// the report names the fault as a violation, and so does stderr.
TEST(ImageCommandLine, FaultingImageExitsWithThree) {
  SKIP_WITHOUT_IMAGE_HOSTING();
  PeImageBuilder builder;
  builder.Text({0x48, 0x8B, 0x04, 0x25, 0x00, 0x00, 0x00, 0x00, 0xC3});  // mov rax, [0]; ret
  const std::string path = builder.WriteTo("cli-fault");
  const ToolRun run = RunTool("run --no-color --image '" + path + "'");
  EXPECT_EQ(run.exit_code, kImageFaultExitCode);
  EXPECT_TRUE(Has(run.out, "image-fault: read at 0x0")) << run.out;
  EXPECT_TRUE(Has(run.out, ".text+0x0): 48 8B 04 25 00 00 00 00 C3")) << run.out;
  EXPECT_TRUE(Has(run.err, "quorvel-emu: the image faulted: read at 0x0")) << run.err;
  std::filesystem::remove(path);
}

// --gdb belongs to --image.
TEST(ImageCommandLine, GdbNeedsAnImage) {
  const ToolRun run = RunTool("run --gdb");
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_TRUE(Has(run.err, "--image")) << run.err;
}

// Under gdb, the commands --gdb prints load the symbols of the shipped
// image's companion where the image was loaded. The process that runs the
// image holds no host build of the module, so a breakpoint by the
// function's plain name has one location, in the image's code, and every
// module global by its plain name is the image's: the one of the current
// frame's file (mPlatformInfo, the record it allocated in SMRAM) and one of
// another file (mTscFrequency, set by the timer library), both equal to
// what the report's module_state shows. The run then finishes normally.
TEST(ImageCommandLine, BreakpointInModuleCodeUnderGdb) {
  SKIP_WITHOUT_IMAGE_HOSTING();
  SKIP_WITHOUT_BUILT_IMAGE();
  if (std::system("command -v gdb >/dev/null 2>&1") != 0) GTEST_SKIP() << "gdb is not installed";
  const std::string commands =
      (std::filesystem::temp_directory_path() / ("quorvel-gdb-" + std::to_string(::getpid()) + ".gdb")).string();
  std::istringstream source(ReadTextFile(std::string(QUORVEL_SOURCE_DIR) + "/Universal/Smm/QuorvelSmm/PlatformInfoPublisher.cpp"));
  std::string line;
  int install = 0;
  for (int number = 1; std::getline(source, line); ++number) {
    if (line.find("SmmInstallProtocolInterface(&Handle") != std::string::npos) install = number;
  }
  ASSERT_NE(install, 0);
  const ToolRun run = RunCommandLine(
      "timeout 120 gdb -nx -batch -ex 'handle SIGSEGV nostop noprint pass' -ex run -ex 'source " + commands +
      "' -ex 'break QuorvelSmmEntryPoint' -ex continue -ex 'info symbol $pc' -ex 'break PlatformInfoPublisher.cpp:" +
      std::to_string(install) + "' -ex continue -ex 'print/x mPlatformInfo' -ex 'print/x mTscFrequency'" +
      " -ex 'info sharedlibrary' -ex 'delete' -ex continue --args '" + QUORVEL_EMU_BINARY + "' run --quiet --image '" +
      kShippedImage + "' --gdb-commands '" + commands + "'");
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_TRUE(Has(run.out, "Breakpoint 1 at 0x")) << run.out;
  EXPECT_FALSE(Has(run.out, "locations)")) << run.out;
  EXPECT_FALSE(Has(run.out, kHostModuleFileName)) << run.out;
  EXPECT_TRUE(Has(run.out, "QuorvelSmmEntryPoint (ImageHandle=")) << run.out << run.err;
  EXPECT_TRUE(Has(run.out, "in section .text of " + std::string(QUORVEL_DEBUG_IMAGE))) << run.out;
  const std::vector<std::string> printed = PrintedValues(run.out);
  ASSERT_EQ(printed.size(), 2u) << run.out;
  EXPECT_TRUE(SameValue(printed[0], ReportedGlobal(run.out, "mPlatformInfo"))) << printed[0] << "\n" << run.out;
  EXPECT_TRUE(SameValue(printed[1], ReportedGlobal(run.out, "mTscFrequency"))) << printed[1] << "\n" << run.out;
  EXPECT_NE(std::stoull(printed[1], nullptr, 16), 0u) << run.out;
  EXPECT_TRUE(Has(run.out, "exited normally")) << run.out;
  EXPECT_TRUE(Has(ReadTextFile(commands), "add-symbol-file " + std::string(QUORVEL_DEBUG_IMAGE) + " 0x"))
      << ReadTextFile(commands);
  std::filesystem::remove(commands);
}

}  // namespace
}  // namespace quorvel::emu::test
