// Events, event groups and image start: notifications run as code of the
// image that created them, in TPL order.
#include "emulator/PlatformTestSupport.h"
#include "Protocol/LoadedImage.h"

namespace quorvel::emu::test {
namespace {

struct EventLog {
  std::vector<std::string> order;
  FakeImage *image = nullptr;
  int depth_seen = 0;
  EFI_BOOT_SERVICES *bs = nullptr;
};
EventLog gEvents;

VOID EFIAPI NotifyAtNotify(EFI_EVENT, VOID *) {
  gEvents.order.push_back("notify");
  gEvents.depth_seen = gEvents.image->depth;
}

// As a library's exit-boot-services notification does: close the event the
// firmware passed in.
VOID EFIAPI NotifyAtCallbackAndClose(EFI_EVENT Event, VOID *Context) {
  gEvents.order.push_back(static_cast<const char *>(Context));
  EXPECT_EQ(gEvents.bs->CloseEvent(Event), EFI_SUCCESS);
}

class PlatformEvents : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    gEvents = {};
    gEvents.bs = BS();
  }
};

// Signalling the exit-boot-services group runs its members higher TPL first,
// each as code of the image that created it; afterwards a boot service call
// is reported.
TEST_F(PlatformEvents, ExitBootServicesGroup) {
  FakeImage image(nullptr);
  gEvents.image = &image;
  EFI_EVENT callback = nullptr;
  EFI_EVENT notify = nullptr;
  EFI_EVENT other = nullptr;
  static char kCallback[] = "callback";
  Platform().CallInImage(image, [&] {
    ASSERT_EQ(BS()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &NotifyAtCallbackAndClose, kCallback,
                                  &gEfiEventExitBootServicesGuid, &callback),
              EFI_SUCCESS);
    ASSERT_EQ(BS()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &NotifyAtNotify, nullptr,
                                  &gEfiEventExitBootServicesGuid, &notify),
              EFI_SUCCESS);
    ASSERT_EQ(BS()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &NotifyAtNotify, nullptr,
                                  &gEfiEventVirtualAddressChangeGuid, &other),
              EFI_SUCCESS);
  });
  EXPECT_EQ(image.depth, 0);
  Platform().SignalEventGroup(gEfiEventExitBootServicesGuid);
  EXPECT_EQ(gEvents.order, (std::vector<std::string>{"notify", "callback"}));
  EXPECT_EQ(gEvents.depth_seen, 1) << "the notification ran as the image's code";
  EXPECT_EQ(BS()->CloseEvent(callback), EFI_INVALID_PARAMETER) << "closed by its notification";
  EXPECT_EQ(TakeViolations("bad-argument").size(), 1u);
  EXPECT_EQ(TakeViolations("boot-service-after-exit").size(), 1u);
}

// Event creation refuses what its contract forbids.
TEST_F(PlatformEvents, CreationArguments) {
  EFI_EVENT event = nullptr;
  EXPECT_EQ(
      BS()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, nullptr, nullptr, &gEfiEventExitBootServicesGuid, &event),
      EFI_INVALID_PARAMETER);
  EXPECT_EQ(BS()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_APPLICATION, &NotifyAtNotify, nullptr,
                                &gEfiEventExitBootServicesGuid, &event),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(BS()->CreateEventEx(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, &NotifyAtNotify, nullptr,
                                &gEfiEventExitBootServicesGuid, &event),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(BS()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &NotifyAtNotify, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TakeViolations("bad-argument").size(), 4u);
}

// An event of the exit-boot-services type joins that group by itself, and
// SignalEvent of one member signals the whole group.
TEST_F(PlatformEvents, TypeImpliesGroupAndSignalReachesIt) {
  FakeImage image(nullptr);
  gEvents.image = &image;
  EFI_EVENT by_type = nullptr;
  EFI_EVENT by_group = nullptr;
  ASSERT_EQ(BS()->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, &NotifyAtNotify, nullptr, &by_type),
            EFI_SUCCESS);
  ASSERT_EQ(BS()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &NotifyAtNotify, nullptr, &gEfiEventExitBootServicesGuid,
                                &by_group),
            EFI_SUCCESS);
  ASSERT_EQ(BS()->SignalEvent(by_group), EFI_SUCCESS);
  EXPECT_EQ(gEvents.order.size(), 2u);
  EXPECT_EQ(gEvents.depth_seen, 0) << "created outside any image";
}

EFI_STATUS gEntryImageCodeType = 0;
VOID *gEntryUnload = reinterpret_cast<VOID *>(1);
EFI_SYSTEM_TABLE *gEntrySystemTable = nullptr;

EFI_STATUS EFIAPI FakeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gEntrySystemTable = SystemTable;
  EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
  EFI_STATUS status = SystemTable->BootServices->HandleProtocol(
      ImageHandle, const_cast<EFI_GUID *>(&gEfiLoadedImageProtocolGuid), reinterpret_cast<VOID **>(&loaded));
  if (EFI_ERROR(status)) return status;
  gEntryImageCodeType = loaded->ImageCodeType;
  gEntryUnload = reinterpret_cast<VOID *>(loaded->Unload);
  return EFI_ABORTED;
}

// StartImage gives the image a handle with its loaded-image protocol and
// returns what the entry returned; the report keeps it as the result.
TEST_F(PlatformEvents, StartImage) {
  ScenarioSpec scenario;
  scenario.image_code_type = EfiBootServicesCode;
  scenario.firmware_revision = 0x0002001E;
  Build(scenario);
  FakeImage image(&FakeEntry);
  EXPECT_EQ(Platform().StartImage(image), EFI_ABORTED);
  EXPECT_EQ(gEntrySystemTable, Platform().SystemTable());
  EXPECT_EQ(gEntrySystemTable->Hdr.Revision, 0x0002001Eu);
  EXPECT_EQ(gEntryImageCodeType, static_cast<EFI_STATUS>(EfiBootServicesCode));
  EXPECT_EQ(gEntryUnload, nullptr);
  RunReport report = Report();
  EXPECT_EQ(report.result, EFI_ABORTED);
  ASSERT_EQ(report.images.size(), 1u);
  EXPECT_EQ(report.images[0].name, "Fake");
}

}  // namespace
}  // namespace quorvel::emu::test
