// The run-time print level: where it comes from inside SMM, how the sources
// rank, when it becomes fixed, and the HOB used before the SMM table is known.
#include "QuorvelEmu/ModuleHeaders.h"
#include "QuorvelEmu/ScenarioBuilders.h"
#include "module/ModuleTestSupport.h"

namespace quorvel::module_test {
namespace {

VariableSpec EfiDebug(std::vector<uint8_t> Data) {
  return Variable(u"EFIDebug", gEfiGenericVariableGuid, std::move(Data));
}

// A DEBUG_MESSAGE_CONFIG record: preset byte, custom flag, then the switches
// given by their byte offsets.
std::vector<uint8_t> MessageConfig(uint8_t Preset, uint8_t Custom, std::vector<size_t> Switches = {},
                                   size_t Size = 24) {
  std::vector<uint8_t> Data(Size, 0);
  Data[0] = Preset;
  if (Size > 4) {
    Data[4] = Custom;
  }
  for (size_t Offset : Switches) {
    Data[Offset] = 1;
  }
  return Data;
}

VariableSpec DebugMessageConfig(std::vector<uint8_t> Data) {
  return Variable(u"DebugMessageConfig", gDebugMessageConfigGuid, std::move(Data));
}

std::vector<size_t> AllSwitches() {
  std::vector<size_t> Offsets;
  for (size_t Offset = 5; Offset <= 21; Offset++) {
    Offsets.push_back(Offset);
  }
  return Offsets;
}

constexpr uint32_t kAllSwitchBits = 0x807B55CF;

class DebugLevelTest : public ModuleTest {
 protected:
  // The level and whether it is fixed, as the module holds them after its
  // entry.
  std::pair<uint32_t, bool> Level() {
    std::pair<uint32_t, bool> Seen;
    InImage([&] { Seen = {mDebugPrintErrorLevel, mDebugPrintErrorLevelKnown != FALSE}; });
    return Seen;
  }
};

// Inside SMM: "VYRDebug" over "DebugMessageConfig" over the default, with
// bits 23 to 30 of "EFIDebug" added to whichever won. Only the first two fix
// the level.
TEST_F(DebugLevelTest, VariableSources) {
  struct SourceCase {
    std::vector<VariableSpec> Variables;
    uint32_t Level;
    bool Fixed;
    const char *Why;
  };
  const SourceCase kCases[] = {
      {{}, 0, false, "no variable: the default, still open"},
      {{VyrDebug(0x80000040), EfiDebug(LittleEndian(0xFFFFFFFF, 8))},
       0xFF800040,
       true,
       "VYRDebug plus the EFIDebug bits"},
      {{EfiDebug(LittleEndian(0x00800000, 8))}, 0x00800000, false, "EFIDebug alone never fixes the level"},
      {{EfiDebug(LittleEndian(0xFFFFFFFF, 9))}, 0, false, "EFIDebug larger than 8 bytes adds nothing"},
      {{Variable(u"VYRDebug", gDebugMessageConfigGuid, LittleEndian(0x80000002, 4))},
       0x80000002,
       true,
       "a 4-byte VYRDebug"},
      {{Variable(u"VYRDebug", gDebugMessageConfigGuid, {0x40, 0x01})},
       0x00000140,
       true,
       "a 2-byte VYRDebug: the missing bytes are 0"},
      {{Variable(u"VYRDebug", gDebugMessageConfigGuid, LittleEndian(0x40, 9))},
       0,
       false,
       "a VYRDebug larger than 8 bytes is not read"},
      {{VyrDebug(0x2), DebugMessageConfig(MessageConfig(2, 0))}, 0x2, true, "VYRDebug wins over DebugMessageConfig"},
      {{DebugMessageConfig(MessageConfig(2, 0)), EfiDebug(LittleEndian(0x01000000, 8))},
       0x81000000,
       true,
       "DebugMessageConfig plus the EFIDebug bits"},
      {{Variable(u"VYRDebug", gEfiGenericVariableGuid, LittleEndian(0x40, 8))},
       0,
       false,
       "VYRDebug under another GUID does not count"},
  };
  for (const SourceCase &C : kCases) {
    SCOPED_TRACE(C.Why);
    ScenarioSpec Spec = PlatformScenario();
    Spec.variables = C.Variables;
    Start(Spec);
    EXPECT_EQ(Level(), std::make_pair(C.Level, C.Fixed));
  }
}

// Each level variable alone, at every size around 4, 8 and 24 bytes. Every
// byte of the data is non-zero, so the level shows which bytes were taken:
// "VYRDebug" gives the bytes delivered of its first 4 (the rest 0), up to 8
// bytes; "EFIDebug" adds bits 23 to 30 of the same, up to 8 bytes, and never
// fixes the level; a "DebugMessageConfig" of up to 24 bytes is read into a
// cleared record, so the missing switches are off. A variable larger than
// its buffer is not read at all. A variable of 0 bytes reads successfully as
// empty: a level of 0 (or the preset-0 default), fixed.
TEST_F(DebugLevelTest, VariableSizes) {
  // VYRDebug and EFIDebug: the level 0xFF830140 (DEBUG_INFO, and bits 23 to
  // 31), then bytes that must never count.
  const std::vector<uint8_t> LevelBytes = {0x40, 0x01, 0x83, 0xFF, 0x11, 0x22, 0x33, 0x44, 0x55};
  // DebugMessageConfig: preset 2 (DEBUG_ERROR), reserved bytes, custom on, all
  // 17 switches on, reserved bytes, one byte too many.
  std::vector<uint8_t> ConfigBytes(25, 0x01);
  ConfigBytes[0] = 2;
  ConfigBytes[1] = ConfigBytes[2] = ConfigBytes[3] = 0xEE;
  ConfigBytes[22] = ConfigBytes[23] = ConfigBytes[24] = 0xEE;
  const auto Prefix = [](const std::vector<uint8_t> &Bytes, size_t Size) {
    std::vector<uint8_t> Data(Size, 0xEE);
    std::copy_n(Bytes.begin(), std::min(Size, Bytes.size()), Data.begin());
    return Data;
  };
  struct SizeCase {
    const char16_t *Name;
    size_t Size;
    uint32_t Level;
    bool Fixed;
  };
  const SizeCase kCases[] = {
      {u"VYRDebug", 0, 0, true},
      {u"VYRDebug", 1, 0x40, true},
      {u"VYRDebug", 3, 0x830140, true},
      {u"VYRDebug", 4, 0xFF830140, true},
      {u"VYRDebug", 5, 0xFF830140, true},
      {u"VYRDebug", 7, 0xFF830140, true},
      {u"VYRDebug", 8, 0xFF830140, true},
      {u"VYRDebug", 9, 0, false},
      {u"VYRDebug", 23, 0, false},
      {u"VYRDebug", 24, 0, false},
      {u"VYRDebug", 25, 0, false},
      {u"EFIDebug", 0, 0, false},
      {u"EFIDebug", 1, 0, false},
      {u"EFIDebug", 3, 0x00800000, false},
      {u"EFIDebug", 4, 0x7F800000, false},
      {u"EFIDebug", 5, 0x7F800000, false},
      {u"EFIDebug", 7, 0x7F800000, false},
      {u"EFIDebug", 8, 0x7F800000, false},
      {u"EFIDebug", 9, 0, false},
      {u"EFIDebug", 23, 0, false},
      {u"EFIDebug", 24, 0, false},
      {u"EFIDebug", 25, 0, false},
      {u"DebugMessageConfig", 0, 0, true},
      {u"DebugMessageConfig", 1, 0x80000000, true},
      {u"DebugMessageConfig", 3, 0x80000000, true},
      {u"DebugMessageConfig", 4, 0x80000000, true},
      {u"DebugMessageConfig", 5, 0, true},
      {u"DebugMessageConfig", 7, 0x3, true},
      {u"DebugMessageConfig", 8, 0x7, true},
      {u"DebugMessageConfig", 9, 0xF, true},
      {u"DebugMessageConfig", 23, kAllSwitchBits, true},
      {u"DebugMessageConfig", 24, kAllSwitchBits, true},
      {u"DebugMessageConfig", 25, 0, false},
  };
  for (const SizeCase &C : kCases) {
    const std::u16string Name = C.Name;
    SCOPED_TRACE(std::string(Name.begin(), Name.end()) + " of " + std::to_string(C.Size) + " bytes");
    const bool Config = Name == u"DebugMessageConfig";
    const EFI_GUID &Guid = Name == u"EFIDebug" ? gEfiGenericVariableGuid : gDebugMessageConfigGuid;
    ScenarioSpec Spec = PlatformScenario();
    Spec.variables = {Variable(Name, Guid, Prefix(Config ? ConfigBytes : LevelBytes, C.Size))};
    Start(Spec);
    EXPECT_EQ(Level(), std::make_pair(C.Level, C.Fixed));
  }
}

// How a DEBUG_MESSAGE_CONFIG record turns into a level.
TEST_F(DebugLevelTest, MessageConfigTranslation) {
  struct ConfigCase {
    std::vector<uint8_t> Record;
    uint32_t Level;
    bool Fixed;
    const char *Why;
  };
  const ConfigCase kCases[] = {
      {MessageConfig(0, 0), 0, true, "preset 0: the default"},
      {MessageConfig(1, 0), 0x40, true, "preset 1"},
      {MessageConfig(2, 0), 0x80000000, true, "preset 2"},
      {MessageConfig(3, 0), 0x2, true, "preset 3"},
      {MessageConfig(4, 0), 0xFFFFFFCF, true, "preset 4: all but DEBUG_POOL and DEBUG_PAGE"},
      {MessageConfig(7, 0), 0, true, "an unknown preset"},
      {MessageConfig(4, 1, AllSwitches()), kAllSwitchBits, true, "every switch on"},
      {MessageConfig(4, 1, {21}), 0x80000000, true, "custom: the preset is ignored"},
      {MessageConfig(0, 1, {5, 9}, 10), 0x41, true, "a short record: the missing switches are 0"},
      {MessageConfig(2, 0, {}, 25), 0, false, "a record larger than 24 bytes is not read"},
  };
  for (const ConfigCase &C : kCases) {
    SCOPED_TRACE(C.Why);
    ScenarioSpec Spec = PlatformScenario();
    Spec.variables = {DebugMessageConfig(C.Record)};
    Start(Spec);
    EXPECT_EQ(Level(), std::make_pair(C.Level, C.Fixed));
  }
}

// Every switch on still leaves two bits that the call-site mask stops.
TEST_F(DebugLevelTest, AllSwitchesAgainstTheCallSiteMask) {
  Start(PlatformScenario());
  InImage([] {
    for (UINT32 Bit = 1; Bit != 0; Bit <<= 1) {
      if ((kAllSwitchBits & Bit) == 0) {
        continue;
      }
      SCOPED_TRACE(Bit);
      bool Stopped = Bit == DEBUG_CACHE || Bit == DEBUG_VERBOSE;
      EXPECT_EQ(DebugPrintLevelEnabled(Bit) != FALSE, !Stopped);
    }
  });
}

// The runtime services' GetVariable serves when the SMM variable protocol is
// missing; with neither, the default applies and the level stays open.
TEST_F(DebugLevelTest, VariableServiceChoice) {
  struct ServiceCase {
    bool Smm, Runtime;
    uint32_t Level;
    bool Fixed;
    const char *Why;
  };
  const ServiceCase kCases[] = {
      {true, false, 0x80000040, true, "SMM variable protocol"},
      {false, true, 0x80000040, true, "runtime GetVariable"},
      {false, false, 0, false, "no variable service"},
  };
  for (const ServiceCase &C : kCases) {
    SCOPED_TRACE(C.Why);
    ScenarioSpec Spec = PlatformScenario();
    Spec.protocols.smm_variable = C.Smm;
    Spec.protocols.runtime_variable = C.Runtime;
    Start(Spec);
    EXPECT_EQ(Level(), std::make_pair(C.Level, C.Fixed));
    EXPECT_EQ(CountCalls(Report(), "SmmGetVariable") != 0, C.Smm);
    EXPECT_EQ(CountCalls(Report(), "GetVariable") != 0, !C.Smm && C.Runtime);
  }
}

// An open level is worked out again on every call; a fixed one costs no
// variable read at all.
TEST_F(DebugLevelTest, OpenLevelIsWorkedOutAgain) {
  struct OpenCase {
    std::vector<VariableSpec> Variables;
    bool Reads;
    const char *Why;
  };
  const OpenCase kCases[] = {
      {{EfiDebug(LittleEndian(0x00800000, 8))}, true, "open"},
      {{VyrDebug(0x40)}, false, "fixed"},
  };
  for (const OpenCase &C : kCases) {
    SCOPED_TRACE(C.Why);
    ScenarioSpec Spec = PlatformScenario();
    Spec.variables = C.Variables;
    Start(Spec);
    size_t Before = CountCalls(Report(), "SmmGetVariable");
    InImage([] { (void)GetDebugPrintErrorLevel(); });
    EXPECT_EQ(CountCalls(Report(), "SmmGetVariable") > Before, C.Reads);
  }
}

// Before the SMM system table is known, only the first debug-level HOB
// counts, and only when it is exactly 32 bytes long (8 data bytes): one of
// 31 or 33 bytes, or of no data at all, leaves the level open.
TEST_F(DebugLevelTest, HobBeforeTheSmmTable) {
  std::vector<uint8_t> InfoAndError = {0x40, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0xFF};
  const auto OfLength = [&](uint16_t Length) {
    std::vector<uint8_t> Data = InfoAndError;
    Data.resize(Length - 24u, 0xFF);
    return HobList().Handoff(0).GuidWithLength(gDebugMessageConfigGuid, Data, Length);
  };
  struct HobCase {
    std::vector<emu::HobSpec> Hobs;
    uint32_t Level;
    bool Fixed;
    const char *Why;
  };
  const HobCase kCases[] = {
      {HobList().Handoff(0).Guid(gDebugMessageConfigGuid, InfoAndError), 0x80000040, true,
       "32 bytes: data bytes 0 to 3"},
      {HobList().Handoff(0).Guid(gDebugMessageConfigGuid, std::vector<uint8_t>(16, 0x40)), 0x1234, false,
       "another length is ignored"},
      {OfLength(31), 0x1234, false, "31 bytes, one short"},
      {OfLength(33), 0x1234, false, "33 bytes, one over"},
      {OfLength(24), 0x1234, false, "24 bytes: a name and no data"},
      {OfLength(24 + 32), 0x1234, false, "32 data bytes (a 56-byte HOB)"},
      {HobList()
           .Handoff(0)
           .Guid(gDebugMessageConfigGuid, std::vector<uint8_t>(16, 0x40))
           .Guid(gDebugMessageConfigGuid, InfoAndError),
       0x1234, false, "no later HOB of the name is tried"},
      {HobList().Handoff(0), 0x1234, false, "no HOB"},
  };
  for (const HobCase &C : kCases) {
    SCOPED_TRACE(C.Why);
    ScenarioSpec Spec = PlatformScenario();
    Spec.hobs = C.Hobs;
    Spec.variables.clear();
    Start(Spec);
    InImage([&] {
      EFI_SMM_SYSTEM_TABLE2 *Smst = gSmst;
      gSmst = nullptr;
      mDebugPrintErrorLevel = 0x1234;
      mDebugPrintErrorLevelKnown = FALSE;
      EXPECT_EQ(GetDebugPrintErrorLevel(), C.Level);
      EXPECT_EQ(mDebugPrintErrorLevelKnown != FALSE, C.Fixed);
      gSmst = Smst;
    });
  }
}

// The constructor starts an open level from the default but keeps a fixed
// one.
TEST_F(DebugLevelTest, ConstructorKeepsAFixedLevel) {
  ScenarioSpec Spec = PlatformScenario();
  Spec.variables.clear();
  Start(Spec);
  InImage([] {
    mDebugPrintErrorLevel = 0x1234;
    mDebugPrintErrorLevelKnown = TRUE;
    EXPECT_EQ(DebugPrintErrorLevelConstructor(gImageHandle, gST), EFI_SUCCESS);
    EXPECT_EQ(mDebugPrintErrorLevel, 0x1234u);

    mDebugPrintErrorLevelKnown = FALSE;
    EXPECT_EQ(DebugPrintErrorLevelConstructor(gImageHandle, gST), EFI_SUCCESS);
    EXPECT_EQ(mDebugPrintErrorLevel, 0u);
    EXPECT_FALSE(mDebugPrintErrorLevelKnown);
  });
}

}  // namespace
}  // namespace quorvel::module_test
