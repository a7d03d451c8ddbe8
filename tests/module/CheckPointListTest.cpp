// The check-point list head: published by the first module, adopted by the
// next, inside SMM (SMM database) and outside (UEFI database), and what
// each failure leaves.
#include "module/ModuleTestSupport.h"
#include "QuorvelEmu/ModuleHeaders.h"
#include "Protocol/SmmBase2.h"

namespace quorvel::module_test {
namespace {

const std::string kCpListFile = "Library/CheckPointList/CpListLibConstructor.cpp";

ScenarioSpec Environment(bool InSmm) {
  ScenarioSpec Spec = PlatformScenario();
  Spec.in_smm = InSmm;
  return Spec;
}

class CheckPointListTest : public ModuleTest {};

// The first module publishes an empty 16-byte head from its SMRAM-aware pool
// in the database of its environment; a second module on the same platform
// adopts that head and neither allocates nor installs one.
TEST_F(CheckPointListTest, PublishedThenAdopted) {
  for (bool InSmm : {true, false}) {
    SCOPED_TRACE(InSmm ? "inside SMM" : "outside SMM");
    Start(Environment(InSmm));
    RunReport Run = Report();
    ASSERT_TRUE(Run.check_point_list.has_value());
    EXPECT_EQ(Run.check_point_list->database, InSmm ? "smm" : "boot");
    EXPECT_TRUE(Run.check_point_list->installed_by_module);
    const uint64_t Head = Run.check_point_list->head;
    EXPECT_EQ(Run.check_point_list->forward_link, Head);
    EXPECT_EQ(Run.check_point_list->back_link, Head);
    EXPECT_TRUE(FindProtocol(Run, InSmm ? "smm" : "boot", gCheckPointListProtocolGuid)->in_smram)
        << "the head comes from SMRAM pool in both environments";
    EXPECT_EQ(FindProtocol(Run, InSmm ? "boot" : "smm", gCheckPointListProtocolGuid), nullptr);
    EXPECT_EQ(CountAssertions(Run, "mCpList != ((void *) 0)"), 0u);
    InImage([&] { EXPECT_EQ((uint64_t)mCpList, Head); });

    const std::string Install = InSmm ? "SmmInstallProtocolInterface" : "InstallProtocolInterface";
    const size_t Installs = CountCallsNaming(Run, Install, "gCheckPointListProtocolGuid");
    EXPECT_EQ(Installs, 1u);
    const size_t Allocations = CountCalls(Run, "SmmAllocatePool");
    std::unique_ptr<emu::ModuleImage> Second = emu::MakeHostModuleImage(Environment(InSmm));
    ASSERT_EQ(Platform->StartImage(*Second), EFI_SUCCESS);
    Run = Report();
    EXPECT_EQ(CountCallsNaming(Run, Install, "gCheckPointListProtocolGuid"), Installs);
    Platform->CallInImage(*Second, [&] {
      EXPECT_EQ((uint64_t)mCpList, Head);
      mCpList = nullptr;
      const size_t Before = CountCalls(Report(), "SmmAllocatePool");
      EXPECT_EQ(CpListLibConstructor(gImageHandle, gST), EFI_SUCCESS);
      EXPECT_EQ((uint64_t)mCpList, Head);
      EXPECT_EQ(CountCalls(Report(), "SmmAllocatePool"), Before) << "adopting allocates nothing";
    });
    EXPECT_GT(CountCalls(Run, "SmmAllocatePool"), Allocations) << "the second image's own allocations";
  }
}

// The kit's SMM pool allocation, refusing only requests of a list head's size.
EFI_ALLOCATE_POOL gRealSmmAllocatePool = nullptr;
EFI_STATUS EFIAPI RefuseHeadSizedPool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  if (Size == sizeof(LIST_ENTRY)) {
    *Buffer = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  return gRealSmmAllocatePool(Type, Size, Buffer);
}

// Without a head the constructor reports "mCpList != ((void *) 0)" under its
// environment's fixed line and returns EFI_OUT_OF_RESOURCES, also with
// assertions off; nothing is installed.
TEST_F(CheckPointListTest, AllocationFailure) {
  struct AllocationCase {
    bool InSmm;
    uint8_t PropertyMask;
    size_t Line;
    const char *Why;
  };
  const AllocationCase kCases[] = {
      {true, 0x07, 543, "inside SMM"},
      {false, 0x07, 564, "outside SMM"},
      {true, 0x06, 0, "assertions off"},
  };
  for (const AllocationCase &C : kCases) {
    SCOPED_TRACE(C.Why);
    ScenarioSpec Spec = Environment(C.InSmm);
    Spec.settings["DebugPropertyMask"] = C.PropertyMask;
    // Every lookup misses, so every call of the constructor allocates.
    Spec.faults.push_back(
        Fault(C.InSmm ? "SmmLocateProtocol" : "LocateProtocol", 0, EFI_NOT_FOUND, gCheckPointListProtocolGuid));
    Start(Spec);
    const size_t Installs = CountCallsNaming(
        Report(), C.InSmm ? "SmmInstallProtocolInterface" : "InstallProtocolInterface", "gCheckPointListProtocolGuid");
    InImage([&] {
      gRealSmmAllocatePool = gSmst->SmmAllocatePool;
      gSmst->SmmAllocatePool = &RefuseHeadSizedPool;
      EXPECT_EQ(CpListLibConstructor(gImageHandle, gST), EFI_OUT_OF_RESOURCES);
      gSmst->SmmAllocatePool = gRealSmmAllocatePool;
      EXPECT_EQ(mCpList, nullptr);
    });
    RunReport Run = Report();
    std::vector<emu::AssertionRecord> Asserted;
    for (const emu::AssertionRecord &Assertion : Run.assertions) {
      if (Assertion.description == "mCpList != ((void *) 0)") Asserted.push_back(Assertion);
    }
    ASSERT_EQ(Asserted.size(), C.Line != 0 ? 1u : 0u);
    if (C.Line != 0) {
      EXPECT_EQ(Asserted[0].file, kCpListFile);
      EXPECT_EQ(Asserted[0].line, C.Line);
    }
    EXPECT_EQ(CountCallsNaming(Run, C.InSmm ? "SmmInstallProtocolInterface" : "InstallProtocolInterface",
                               "gCheckPointListProtocolGuid"),
              Installs);
  }
}

// A failed install is the constructor's status; mCpList keeps the new,
// empty head, which is not freed.
TEST_F(CheckPointListTest, InstallFailure) {
  ScenarioSpec Spec = Environment(true);
  Spec.faults.push_back(Fault("SmmInstallProtocolInterface", 0, EFI_ACCESS_DENIED, gCheckPointListProtocolGuid));
  Start(Spec);
  EXPECT_FALSE(Report().check_point_list.has_value());
  EXPECT_EQ(CountAssertions(Report(), "!EFI_ERROR (Status)"), 1u);
  uint64_t Head = 0;
  InImage([&] {
    ASSERT_NE(mCpList, nullptr);
    EXPECT_EQ(mCpList->ForwardLink, mCpList);
    EXPECT_EQ(mCpList->BackLink, mCpList);
    EXPECT_TRUE(BufferInSmram(mCpList));
    Head = (uint64_t)mCpList;
  });
  bool Outstanding = false;
  for (const emu::PoolRecord &Pool : Report().pools) {
    for (const emu::PoolRecord::Block &Block : Pool.outstanding) Outstanding |= Block.address == Head;
  }
  EXPECT_TRUE(Outstanding) << "the head is not freed";
}

EFI_STATUS EFIAPI NoSmst(EFI_SMM_BASE2_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE2 **Smst) {
  (void)This;
  *Smst = nullptr;
  return EFI_UNSUPPORTED;
}

// Inside SMM a failed GetSmstLocation is the constructor's status; nothing
// is looked up, allocated or installed, and mCpList stays NULL.
TEST_F(CheckPointListTest, NoSmmSystemTable) {
  Start(Environment(true));
  InImage([] {
    EFI_SMM_BASE2_PROTOCOL *SmmBase2 = nullptr;
    ASSERT_EQ(gBS->LocateProtocol(const_cast<EFI_GUID *>(&gEfiSmmBase2ProtocolGuid), nullptr, (VOID **)&SmmBase2),
              EFI_SUCCESS);
    const EFI_SMM_GET_SMST_LOCATION2 Real = SmmBase2->GetSmstLocation;
    SmmBase2->GetSmstLocation = &NoSmst;
    mCpList = nullptr;
    EXPECT_EQ(CpListLibConstructor(gImageHandle, gST), EFI_UNSUPPORTED);
    SmmBase2->GetSmstLocation = Real;
    EXPECT_EQ(mCpList, nullptr);
  });
}

}  // namespace
}  // namespace quorvel::module_test
