// The guards the platform keeps against a module that misbehaves: boot
// services after exit-boot-services, and memory used after it was freed.
#include <cstring>
#include <functional>

#include "Memory/AddressSanitizer.h"

#if QUORVEL_ASAN
#include <sanitizer/asan_interface.h>
#endif

#include "emulator/PlatformTestSupport.h"

namespace quorvel::emu::test {
namespace {

class EmulatorGuards : public PlatformTest {};

// Does nothing because the test only needs a valid callback to pass; no check depends on a
// notification running.
VOID EFIAPI IgnoreEvent(EFI_EVENT, VOID *) {}

// Once boot services have ended, every boot-services entry reports a
// violation when module code calls it.
TEST_F(EmulatorGuards, EveryBootServiceAfterExitIsAViolation) {
  // The event has to exist before the exit signal below, since creating one afterwards is itself a
  // violation. The SignalEvent, CloseEvent and RegisterProtocolNotify cases reuse it.
  EFI_EVENT event = nullptr;
  ASSERT_EQ(BS()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &IgnoreEvent, nullptr, &event), EFI_SUCCESS);
  Platform().SignalEventGroup(gEfiEventExitBootServicesGuid);
  EFI_GUID guid = gEfiSmmBase2ProtocolGuid;
  VOID *out = nullptr;
  EFI_HANDLE handle = nullptr;
  UINTN size = 0;
  VOID *registration = nullptr;
  // The lambdas capture by reference and run in table order, so they share state: FreePool is
  // handed whatever the AllocatePool case left in out.
  const struct {
    const char *service;
    std::function<void()> call;
  } cases[] = {
      {"AllocatePool", [&] { (void)BS()->AllocatePool(EfiBootServicesData, 8, &out); }},
      {"FreePool", [&] { (void)BS()->FreePool(out); }},
      {"CreateEvent", [&] { (void)BS()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &IgnoreEvent, nullptr, &out); }},
      {"CreateEventEx",
       [&] { (void)BS()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &IgnoreEvent, nullptr, &guid, &out); }},
      {"SignalEvent", [&] { (void)BS()->SignalEvent(event); }},
      {"CloseEvent", [&] { (void)BS()->CloseEvent(event); }},
      {"InstallProtocolInterface",
       [&] { (void)BS()->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, nullptr); }},
      {"UninstallProtocolInterface", [&] { (void)BS()->UninstallProtocolInterface(handle, &guid, nullptr); }},
      {"HandleProtocol", [&] { (void)BS()->HandleProtocol(handle, &guid, &out); }},
      {"RegisterProtocolNotify", [&] { (void)BS()->RegisterProtocolNotify(&guid, event, &registration); }},
      {"LocateHandle", [&] { (void)BS()->LocateHandle(ByProtocol, &guid, nullptr, &size, nullptr); }},
      {"InstallConfigurationTable", [&] { (void)BS()->InstallConfigurationTable(&guid, nullptr); }},
      {"LocateProtocol", [&] { (void)BS()->LocateProtocol(&guid, nullptr, &out); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.service);
    c.call();
    // Taking this kind on every pass has to drain it, or the count of one would fail from the
    // second service on.
    std::vector<Violation> after_exit = TakeViolations("boot-service-after-exit");
    // Stops the test on an empty list, because front() below needs an element.
    ASSERT_EQ(after_exit.size(), 1u);
    EXPECT_NE(after_exit.front().detail.find(c.service), std::string::npos) << after_exit.front().detail;
    (void)TakeViolations("bad-argument");
    (void)TakeViolations("bad-free");
  }
}

// A block the module freed no longer holds what it wrote: it is filled with
// one pattern byte, and under AddressSanitizer any access to it is caught.
TEST_F(EmulatorGuards, FreedMemoryIsPoisoned) {
  constexpr UINTN kSize = 64;
  // Must differ from the platform's fill byte, or the check after the free would take the pattern
  // for leftover data.
  constexpr uint8_t kWritten = 0x11;
  const struct {
    const char *pool;
    std::function<VOID *()> allocate;
    std::function<EFI_STATUS(VOID *)> free;
  } cases[] = {
      {"smram",
       [&] {
         VOID *at = nullptr;
         // ASSERT macros can't be used in a lambda that returns a value, so a failure is only
         // recorded here and the null check in the loop ends the test.
         EXPECT_EQ(Smst()->SmmAllocatePool(EfiRuntimeServicesData, kSize, &at), EFI_SUCCESS);
         return at;
       },
       [&](VOID *at) { return Smst()->SmmFreePool(at); }},
      {"boot",
       [&] {
         VOID *at = nullptr;
         EXPECT_EQ(BS()->AllocatePool(EfiBootServicesData, kSize, &at), EFI_SUCCESS);
         return at;
       },
       [&](VOID *at) { return BS()->FreePool(at); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pool);
    auto *block = static_cast<uint8_t *>(c.allocate());
    ASSERT_NE(block, nullptr);
    std::memset(block, kWritten, kSize);
    ASSERT_EQ(c.free(block), EFI_SUCCESS);
#if QUORVEL_ASAN
    // Returns the first poisoned address without touching the block, so no report is raised.
    // Equality with block means poisoning starts at byte 0; a start at byte 8 would return block +
    // 8 and fail.
    EXPECT_EQ(__asan_region_is_poisoned(block, kSize), block);
#else
    for (UINTN i = 0; i < kSize; ++i) {
      ASSERT_NE(block[i], kWritten) << "byte " << i;
      // Comparing with byte 0 proves a single repeated value without naming the pattern here.
      ASSERT_EQ(block[i], block[0]) << "byte " << i;
    }
#endif
  }
}

}  // namespace
}  // namespace quorvel::emu::test
