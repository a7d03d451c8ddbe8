// The image entry frame: revision check, constructor and destructor lists,
// ExitDriver and the unload handler.
#include "QuorvelEmu/ModuleHeaders.h"
#include "module/ModuleTestSupport.h"
#include "Protocol/LoadedImage.h"

namespace quorvel::module_test {
namespace {

const std::string kFrameFile = "Universal/Smm/QuorvelSmm/LibraryConstructorList.cpp";
const std::string kTablesFile = "Platform/Library/ServiceTableCapture.cpp";

class EntryFrameTest : public ModuleTest {};

// A successful driver entry leaves everything the constructors set up in
// place: no destructor runs, so the SMRAM map stays allocated.
TEST_F(EntryFrameTest, SuccessKeepsLibraryState) {
  Start(PlatformScenario());
  EXPECT_EQ(Result, EFI_SUCCESS);
  EXPECT_TRUE(Report().assertions.empty());
  InImage([] {
    EXPECT_NE(mSmramRanges, nullptr);
    EXPECT_GE(mSmramRangeCount, 1u);
    EXPECT_TRUE(BufferInSmram(mSmramRanges));
    EXPECT_NE(gSmst, nullptr);
    EXPECT_NE(gDS, nullptr);
  });
}

// A failing driver entry is the module's result, and the destructors release
// the SMRAM map before it is returned.
TEST_F(EntryFrameTest, FailingEntryRunsDestructors) {
  ScenarioSpec Spec = PlatformScenario();
  Spec.faults.push_back(Fault("SmmInstallProtocolInterface", 0, EFI_ACCESS_DENIED, gSmmQuorvelProtocolGuid));
  Start(Spec);
  EXPECT_EQ(Result, EFI_ACCESS_DENIED);
  EXPECT_EQ(OutstandingBlocks(Report(), "smram"), 0u);
  InImage([] {
    EXPECT_EQ(mSmramRanges, nullptr);
    EXPECT_EQ(mSmramRangeCount, 0u);
  });
}

// Without the SMRAM map (its fetch failed) the pool release can no longer
// look a buffer up; every buffer the allocator hands out is SMM pool, so the
// status-code buffers of the failure's own assertion go back there and
// nothing reaches the boot-services pool.
TEST_F(EntryFrameTest, WithoutTheSmramMapBuffersGoBackToTheSmmPool) {
  ScenarioSpec Spec = PlatformScenario();
  Spec.faults.push_back(Fault("GetCapabilities", 2, EFI_DEVICE_ERROR));
  Start(Spec);
  RunReport Run = Report();
  EXPECT_EQ(Result, EFI_SUCCESS);
  InImage([] { EXPECT_EQ(mSmramRanges, nullptr); });
  EXPECT_GE(CountAssertions(Run, "!EFI_ERROR (Status)"), 1u) << "the failed fetch is asserted, so a buffer is freed";
  EXPECT_EQ(CountCalls(Run, "FreePool"), 0u);
  EXPECT_TRUE(Run.violations.empty()) << Run.violations.front().kind << ": " << Run.violations.front().detail;
}

// What the module keeps for use from SMM after its entry must lie in SMRAM;
// the platform reports a global that points elsewhere (here at the
// boot-services table, as a confused module might keep it).
TEST_F(EntryFrameTest, SmmPointersOutsideSmramAreViolations) {
  const struct {
    const char *global;
    VOID **slot;
  } cases[] = {
      {"gSmst", reinterpret_cast<VOID **>(&gSmst)},
      {"mSmramRanges", reinterpret_cast<VOID **>(&mSmramRanges)},
      {"mPlatformInfo", reinterpret_cast<VOID **>(&mPlatformInfo)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.global);
    Start(PlatformScenario());
    ASSERT_TRUE(Report().violations.empty());
    AllowedViolation = "smm-pointer-outside-smram";
    InImage([&] { *c.slot = gBS; });
    const RunReport Run = Report();
    ASSERT_EQ(Run.violations.size(), 1u);
    EXPECT_EQ(Run.violations[0].kind, "smm-pointer-outside-smram");
    EXPECT_EQ(Run.violations[0].detail.rfind(std::string(c.global) + " of QuorvelSmm holds 0x", 0), 0u)
        << Run.violations[0].detail;
  }
}

// A constructor that fails is reported by the list and does not stop it: with
// no DXE services table, EFI_NOT_FOUND is asserted inside the constructor and
// again by the list, and the driver entry still publishes.
TEST_F(EntryFrameTest, FailingConstructorIsReportedAndTheListGoesOn) {
  ScenarioSpec Spec = PlatformScenario();
  Spec.protocols.dxe_services_table = false;
  Start(Spec);
  RunReport Run = Report();
  EXPECT_EQ(Result, EFI_SUCCESS);
  EXPECT_EQ(CountAssertions(Run, "!EFI_ERROR (Status)", kTablesFile), 1u);
  EXPECT_EQ(CountAssertions(Run, "gDS != ((void *) 0)", kTablesFile), 1u);
  EXPECT_EQ(CountAssertions(Run, "!EFI_ERROR (Status)", kFrameFile), 1u);
  size_t NotFoundMessages = 0;
  for (const MessageRecord &Message : Run.messages) {
    if (Message.text == "\nASSERT_EFI_ERROR (Status = EFI_NOT_FOUND)\n") {
      NotFoundMessages++;
    }
  }
  EXPECT_EQ(NotFoundMessages, 2u);
  ASSERT_TRUE(Run.platform_info.has_value());
  EXPECT_EQ(Run.platform_info->info_word, 0x12345678u);
}

// The firmware-revision check: off while the required revision is 0, else
// an older firmware gets EFI_INCOMPATIBLE_VERSION before any service call.
TEST_F(EntryFrameTest, RevisionCheck) {
  struct RevisionCase {
    uint32_t Required, Firmware;
    EFI_STATUS Expected;
    const char *Why;
  };
  const RevisionCase kCases[] = {
      {0, 0, EFI_SUCCESS, "check off: even revision 0 is accepted"},
      {0x0002004B, 0x0002004A, EFI_INCOMPATIBLE_VERSION, "one below the required revision"},
      {0x0002004B, 0x0002004B, EFI_SUCCESS, "exactly the required revision"},
      {0x80000000, 0x7FFFFFFF, EFI_INCOMPATIBLE_VERSION, "compared unsigned"},
  };
  for (const RevisionCase &C : kCases) {
    SCOPED_TRACE(C.Why);
    ScenarioSpec Spec = PlatformScenario();
    Spec.settings["_gUefiDriverRevision"] = C.Required;
    Spec.firmware_revision = C.Firmware;
    Start(Spec);
    EXPECT_EQ(Result, C.Expected);
    if (C.Expected == EFI_INCOMPATIBLE_VERSION) {
      EXPECT_TRUE(Report().calls.empty());
    }
  }
}

// The unload handler is installed only when the image declares one; this
// module declares none, so the loader's Unload member stays as it was.
TEST_F(EntryFrameTest, UnloadHandlerOnlyWithNonZeroCount) {
  struct UnloadCase {
    uint64_t Count;
    bool Installed;
    const char *Why;
  };
  const UnloadCase kCases[] = {
      {0, false, "the module's own setting"},
      {1, true, "an image with an unload routine"},
  };
  for (const UnloadCase &C : kCases) {
    SCOPED_TRACE(C.Why);
    ScenarioSpec Spec = PlatformScenario();
    Spec.settings["_gDriverUnloadImageCount"] = C.Count;
    Start(Spec);
    EXPECT_EQ(Result, EFI_SUCCESS);
    InImage([&] {
      EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
      ASSERT_EQ(gBS->HandleProtocol(gImageHandle, const_cast<EFI_GUID *>(&gEfiLoadedImageProtocolGuid),
                                    (VOID **)&LoadedImage),
                EFI_SUCCESS);
      EFI_IMAGE_UNLOAD Expected = C.Installed ? _DriverUnloadHandler : nullptr;
      EXPECT_EQ(LoadedImage->Unload, Expected);
    });
  }
}

// When the loaded-image lookup for the unload handler fails, the failure is
// reported under its line, no handler is installed and the driver entry
// still runs and publishes.
TEST_F(EntryFrameTest, FailedLoadedImageLookupInstallsNoHandler) {
  ScenarioSpec Spec = PlatformScenario();
  Spec.settings["_gDriverUnloadImageCount"] = 1;
  Spec.faults.push_back(Fault("HandleProtocol", 1, EFI_UNSUPPORTED, gEfiLoadedImageProtocolGuid));
  Start(Spec);
  EXPECT_EQ(Result, EFI_SUCCESS);
  RunReport Run = Report();
  ASSERT_EQ(Run.assertions.size(), 1u);
  EXPECT_EQ(Run.assertions[0].file, "Universal/Smm/QuorvelSmm/ModuleEntryPoint.cpp");
  EXPECT_EQ(Run.assertions[0].line, 29u);
  EXPECT_EQ(Run.assertions[0].description, "!EFI_ERROR (Status)");
  EXPECT_NE(std::find(Run.console.begin(), Run.console.end(), "\nASSERT_EFI_ERROR (Status = EFI_UNSUPPORTED)\n"),
            Run.console.end());
  EXPECT_TRUE(Run.platform_info.has_value());
  InImage([] {
    EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
    ASSERT_EQ(gBS->HandleProtocol(gImageHandle, const_cast<EFI_GUID *>(&gEfiLoadedImageProtocolGuid),
                                  (VOID **)&LoadedImage),
              EFI_SUCCESS);
    EXPECT_EQ(LoadedImage->Unload, nullptr);
  });
}

// The unload handler succeeds and takes the libraries down.
TEST_F(EntryFrameTest, UnloadHandlerRunsDestructors) {
  Start(PlatformScenario());
  InImage([] {
    EXPECT_EQ(_DriverUnloadHandler(gImageHandle), EFI_SUCCESS);
    EXPECT_EQ(mSmramRanges, nullptr);
  });
  EXPECT_EQ(OutstandingBlocks(Report(), "smram"), 1u) << "only the published record stays";
}

// ExitDriver records a success always and an error only while no success has
// been recorded, then resumes the jump context with all ones.
TEST_F(EntryFrameTest, ExitDriverRecordsStatusAndResumes) {
  struct ExitCase {
    EFI_STATUS Recorded, Exit, Expected;
    const char *Why;
  };
  const ExitCase kCases[] = {
      {EFI_LOAD_ERROR, EFI_SUCCESS, EFI_SUCCESS, "a success replaces the initial error"},
      {EFI_LOAD_ERROR, EFI_NOT_FOUND, EFI_NOT_FOUND, "an error replaces an error"},
      {EFI_SUCCESS, EFI_NOT_FOUND, EFI_SUCCESS, "an error never replaces a success"},
      {EFI_SUCCESS, 5, 5, "a warning is not an error and replaces a success"},
  };
  Start(PlatformScenario());
  for (const ExitCase &C : kCases) {
    SCOPED_TRACE(C.Why);
    InImage([&] {
      volatile UINTN Resumed = 0;
      mDriverEntryPointStatus = C.Recorded;
      UINTN Value = SetJump(&mJumpContext);
      if (Value == 0) {
        ExitDriver(C.Exit);
      }
      Resumed = Value;
      EXPECT_EQ(Resumed, (UINTN)-1);
      EXPECT_EQ(mDriverEntryPointStatus, C.Expected);
    });
  }
}

}  // namespace
}  // namespace quorvel::module_test
