// `include` in scenario files: a base read first, the including file's keys
// overriding it, and the errors of missing files and cycles.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "QuorvelEmu/ScenarioFile.h"

namespace quorvel::emu {
namespace {

class ScenarioInclude : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quorvel-include-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "family");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string &name, const std::string &text) const {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }

  std::filesystem::path dir_;
};

constexpr const char *kBase =
    "name = \"base\"\n"
    "[platform]\n"
    "in_smm = false\n"
    "smram_size = 0x2000\n"
    "[[hob]]\n"
    "type = \"handoff\"\n"
    "boot_mode = \"recovery\"\n"
    "[clock]\n"
    "tsc_hz = 1000000000\n";

// Tables merge key by key with the including file's keys winning; what the
// child leaves out comes from the base, and the name is the child's own.
TEST_F(ScenarioInclude, ChildOverridesBase) {
  Write("family/base.toml", kBase);
  const std::string child = Write("family/child.toml",
                                  "include = \"base.toml\"\n"
                                  "[platform]\n"
                                  "smram_size = 0x4000\n"
                                  "[clock]\n"
                                  "pm_timer_start = 7\n");
  const ScenarioSpec spec = LoadScenarioFile(child);
  EXPECT_EQ(spec.name, "child");
  EXPECT_FALSE(spec.in_smm);
  EXPECT_EQ(spec.smram_size, 0x4000u);
  EXPECT_EQ(spec.devices.clock.tsc_hz, 1000000000u);
  EXPECT_EQ(spec.devices.clock.pm_timer_start, 7u);
  ASSERT_EQ(spec.hobs.size(), 1u);
  EXPECT_EQ(spec.hobs[0].boot_mode, 0x20u);
}

// An array of tables in the child replaces the base's whole; includes nest,
// each path relative to the file that names it.
TEST_F(ScenarioInclude, ArraysReplaceAndIncludesNest) {
  Write("family/base.toml", kBase);
  Write("family/middle.toml", "include = \"base.toml\"\n[[hob]]\ntype = \"handoff\"\n");
  const std::string child = Write("top.toml", "include = \"family/middle.toml\"\n");
  const ScenarioSpec spec = LoadScenarioFile(child);
  ASSERT_EQ(spec.hobs.size(), 1u);
  EXPECT_EQ(spec.hobs[0].boot_mode, 0u);
  EXPECT_EQ(spec.devices.clock.tsc_hz, 1000000000u);
}

// Missing files, cycles, a wrong type and a bad key in the base are errors
// naming the file and line where they are; so is an unknown key the
// including file adds to a table of its base.
TEST_F(ScenarioInclude, Errors) {
  Write("self.toml", "include = \"self.toml\"\n");
  Write("a.toml", "include = \"b.toml\"\n");
  Write("b.toml", "\ninclude = \"a.toml\"\n");
  Write("number.toml", "include = 5\n");
  Write("missing.toml", "name = \"missing\"\ninclude = \"absent.toml\"\n");
  Write("bad-base.toml", "[clock]\n\ntsc_hz = \"fast\"\n");
  Write("uses-bad-base.toml", "include = \"bad-base.toml\"\n");
  Write("good-base.toml", "[clock]\ntsc_hz = 1000\n");
  Write("adds-unknown.toml", "include = \"good-base.toml\"\n[clock]\n\nbogus = 1\n");
  struct Case {
    const char *file;
    const char *error_file;
    int line;
    const char *message;
  };
  const Case cases[] = {
      {"self.toml", "self.toml", 1, "include cycle"},
      {"a.toml", "b.toml", 2, "include cycle"},
      {"number.toml", "number.toml", 1, "expected a file name"},
      {"missing.toml", "missing.toml", 2, "cannot read the included file"},
      {"uses-bad-base.toml", "bad-base.toml", 3, "is not a number"},
      {"adds-unknown.toml", "adds-unknown.toml", 4, "unknown key"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    try {
      (void)LoadScenarioFile((dir_ / c.file).string());
      ADD_FAILURE() << "no error";
    } catch (const ScenarioError &error) {
      EXPECT_EQ(std::filesystem::path(error.where.file).filename(), c.error_file) << error.What();
      EXPECT_EQ(error.where.line, c.line) << error.What();
      EXPECT_NE(error.message.find(c.message), std::string::npos) << error.What();
    }
  }
}

// Includes nest 64 files deep (the top file and 63 included ones); one
// more is refused at its include, naming that file, instead of a reader
// whose stack grows with the chain. An 8,000-file chain stops there too.
TEST_F(ScenarioInclude, DepthLimit) {
  auto chain = [&](const std::string &prefix, int files) {
    for (int i = 0; i + 1 < files; ++i) {
      Write(fmt::format("{}{}.toml", prefix, i), fmt::format("include = \"{}{}.toml\"\n", prefix, i + 1));
    }
    Write(fmt::format("{}{}.toml", prefix, files - 1), "[clock]\ntsc_hz = 1000\n");
    return (dir_ / (prefix + "0.toml")).string();
  };
  EXPECT_EQ(LoadScenarioFile(chain("deep", 64)).devices.clock.tsc_hz, 1000u);
  for (int files : {65, 8000}) {
    SCOPED_TRACE(files);
    try {
      (void)LoadScenarioFile(chain(fmt::format("over{}-", files), files));
      ADD_FAILURE() << "no error";
    } catch (const ScenarioError &error) {
      EXPECT_EQ(std::filesystem::path(error.where.file).filename(), fmt::format("over{}-63.toml", files));
      EXPECT_EQ(error.where.line, 1);
      EXPECT_NE(error.message.find("more than 64 files deep in includes"), std::string::npos) << error.What();
    }
  }
}

}  // namespace
}  // namespace quorvel::emu
