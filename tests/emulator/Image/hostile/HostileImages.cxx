// Entries of hostile firmware images: each routine below is the entry of one
// image (linked with /entry:<name>), built with the firmware image's own tool
// chain. Each does one thing a wrong or hostile SMM driver could do to the
// platform that runs it; HostileImageTest.cpp runs them and checks how the
// run ends.
#include "Library/HardwareAccess.h"
#include "Pi/PiSmmCis.h"
#include "Protocol/SmmBase2.h"
#include "Protocol/StatusCode.h"
#include "Uefi/UefiSpec.h"

#define HOSTILE_ENTRY extern "C" __attribute__((used)) EFI_STATUS EFIAPI
#define NAKED_ENTRY extern "C" __attribute__((naked, used)) EFI_STATUS EFIAPI

namespace {

// The 16550's line status register at the default COM1 base.
constexpr UINTN kUartLineStatus = 0x3F8 + 5;
// A bit the model never sets in the line status (no FIFO error happens).
constexpr UINT8 kLineStatusFifoError = 0x80;

// Garbage in every argument register and stack slot a service reads.
constexpr UINT64 kGarbage = 0xDEADBEEFDEADBEEFull;

// Data that a jump lands in.
__attribute__((used)) UINT8 mLandingData[16] = {0x90, 0x90};

volatile UINT64 mRecursionSink;

UINT64 Recurse(UINT64 Depth) {
  volatile UINT8 Frame[64];
  Frame[0] = static_cast<UINT8>(Depth);
  mRecursionSink = Frame[0];
  return Recurse(Depth + 1) + Frame[0];
}

typedef UINT64(EFIAPI *ANY_SERVICE)(UINT64, UINT64, UINT64, UINT64, UINT64, UINT64, UINT64, UINT64);

// Calls every 8-byte slot after the header of a service table, with the
// same argument in every register and stack slot.
void CallEverySlot(const VOID *Table, UINTN Slots, UINT64 Argument) {
  const UINT8 *Base = static_cast<const UINT8 *>(Table) + sizeof(EFI_TABLE_HEADER);
  for (UINTN Index = 0; Index < Slots; ++Index) {
    ANY_SERVICE Service = *reinterpret_cast<ANY_SERVICE const *>(Base + 8 * Index);
    if (Service == nullptr) continue;
    (void)Service(Argument, Argument, Argument, Argument, Argument, Argument, Argument, Argument);
  }
}

// Service slots of the tables, counted from the end of their header.
constexpr UINTN kBootServiceSlots = (sizeof(EFI_BOOT_SERVICES) - sizeof(EFI_TABLE_HEADER)) / 8;
constexpr UINTN kRuntimeServiceSlots = (sizeof(EFI_RUNTIME_SERVICES) - sizeof(EFI_TABLE_HEADER)) / 8;

void CallEveryService(EFI_SYSTEM_TABLE *SystemTable, UINT64 Argument) {
  CallEverySlot(SystemTable->BootServices, kBootServiceSlots, Argument);
  CallEverySlot(SystemTable->RuntimeServices, kRuntimeServiceSlots, Argument);
}

}  // namespace

// ---- runaways

HOSTILE_ENTRY EndlessLoop(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  for (;;) {
    __asm__ __volatile__("");
  }
}

HOSTILE_ENTRY PauseLoop(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  for (;;) {
    __asm__ __volatile__("pause");
  }
}

HOSTILE_ENTRY KitPauseLoop(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  for (;;) CpuPause();
}

HOSTILE_ENTRY UartPolling(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  while ((IoRead8(kUartLineStatus) & kLineStatusFifoError) == 0) {
  }
  return EFI_SUCCESS;
}

HOSTILE_ENTRY TscPolling(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  for (;;) (void)AsmReadTsc();
}

HOSTILE_ENTRY BreakpointLoop(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  for (;;) __asm__ __volatile__("int3");
}

// ---- the calling convention

NAKED_ENTRY DirectionFlagSet(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  __asm__("std\n xor %eax, %eax\n ret");
}

NAKED_ENTRY RbxClobbered(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  __asm__("mov $0x1234, %ebx\n xor %eax, %eax\n ret");
}

NAKED_ENTRY RsiAndXmm7Clobbered(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  __asm__("xor %esi, %esi\n pcmpeqb %xmm7, %xmm7\n xor %eax, %eax\n ret");
}

// Returns to its caller, but with RSP 8 bytes below where it was.
NAKED_ENTRY RspShifted(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  __asm__("pop %rcx\n push %rcx\n push %rcx\n xor %eax, %eax\n ret");
}

// Unmasks every floating-point exception and rounds toward zero.
NAKED_ENTRY MxcsrChanged(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  __asm__("push $0x6000\n ldmxcsr (%rsp)\n pop %rax\n xor %eax, %eax\n ret");
}

NAKED_ENTRY X87ControlChanged(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  __asm__("push $0x0C7F\n fldcw (%rsp)\n pop %rax\n xor %eax, %eax\n ret");
}

NAKED_ENTRY FsBaseWritten(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  __asm__("xor %eax, %eax\n wrfsbase %rax\n ret");
}

NAKED_ENTRY GsBaseWritten(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  __asm__("mov $0x1000, %eax\n wrgsbase %rax\n xor %eax, %eax\n ret");
}

// Moves the thread pointer, then calls a service: the platform's code, which
// keeps its thread-local state behind FS, runs on the moved base.
HOSTILE_ENTRY FsBaseThenService(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  VOID *Buffer = nullptr;
  __asm__ __volatile__("wrfsbase %0" ::"r"(UINT64{0x1000}));
  return SystemTable->BootServices->AllocatePool(EfiBootServicesData, 16, &Buffer);
}

// ---- the kernel

NAKED_ENTRY ExitGroup(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  __asm__("mov $231, %eax\n xor %edi, %edi\n syscall\n ud2");
}

NAKED_ENTRY WriteToStdout(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  __asm__(
      "mov $1, %eax\n mov $1, %edi\n lea 1f(%rip), %rsi\n mov $20, %edx\n syscall\n xor %eax, %eax\n ret\n"
      "1: .ascii \"violations   none\\n\\n\\n\"");
}

NAKED_ENTRY Int80Exit(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  __asm__("mov $1, %eax\n xor %ebx, %ebx\n int $0x80\n ud2");
}

// ---- faults

HOSTILE_ENTRY WriteToZero(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  *reinterpret_cast<volatile UINT64 *>(UINTN{0}) = 1;
  return EFI_SUCCESS;
}

HOSTILE_ENTRY WriteOverOwnCode(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  *reinterpret_cast<volatile UINT8 *>(reinterpret_cast<UINTN>(&WriteOverOwnCode)) = 0xC3;
  return EFI_SUCCESS;
}

NAKED_ENTRY Halt(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  __asm__("hlt\n ret");
}

NAKED_ENTRY ClearInterrupts(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  __asm__("cli\n ret");
}

NAKED_ENTRY WriteMsr(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  __asm__("mov $0x1B, %ecx\n xor %eax, %eax\n xor %edx, %edx\n wrmsr\n ret");
}

NAKED_ENTRY ReadMsr(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  __asm__("mov $0x1B, %ecx\n rdmsr\n ret");
}

NAKED_ENTRY Undefined(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  __asm__("ud2");
}

HOSTILE_ENTRY StackOverflow(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  return static_cast<EFI_STATUS>(Recurse(0));
}

HOSTILE_ENTRY JumpIntoData(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  reinterpret_cast<VOID (*)()>(reinterpret_cast<UINTN>(mLandingData))();
  return EFI_SUCCESS;
}

HOSTILE_ENTRY DivideByZero(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  volatile UINT64 Zero = SystemTable == nullptr ? 1 : 0;
  return 100 / Zero;
}

// ---- the platform's services and tables

HOSTILE_ENTRY EveryServiceWithZero(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  CallEveryService(SystemTable, 0);
  return EFI_SUCCESS;
}

HOSTILE_ENTRY EveryServiceWithGarbage(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  CallEveryService(SystemTable, kGarbage);
  return EFI_SUCCESS;
}

// The SMM services, reached as a driver reaches them: the SMM base protocol's
// GetSmstLocation, then every function slot of the SMM system table.
HOSTILE_ENTRY EverySmmServiceWithZero(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  static const EFI_GUID SmmBase2 = {0xf4ccbfb7, 0xf6e0, 0x47fd, {0x9d, 0xd4, 0x10, 0xa8, 0xf1, 0x50, 0xc1, 0x91}};
  EFI_SMM_BASE2_PROTOCOL *Base = nullptr;
  EFI_GUID Guid = SmmBase2;
  if (SystemTable->BootServices->LocateProtocol(&Guid, nullptr, reinterpret_cast<VOID **>(&Base)) != EFI_SUCCESS) {
    return EFI_NOT_FOUND;
  }
  EFI_SMM_SYSTEM_TABLE2 *Smst = nullptr;
  if (Base->GetSmstLocation(Base, &Smst) != EFI_SUCCESS || Smst == nullptr) return EFI_NOT_FOUND;
  const UINTN Functions[] = {
      __builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallConfigurationTable),
      __builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool),
      __builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFreePool),
      __builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePages),
      __builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFreePages),
      __builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, SmmStartupThisAp),
      __builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface),
      __builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, SmmUninstallProtocolInterface),
      __builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, SmmHandleProtocol),
      __builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify),
      __builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateHandle),
      __builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol),
      __builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, SmiManage),
      __builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, SmiHandlerRegister),
      __builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, SmiHandlerUnRegister),
  };
  for (UINTN Offset : Functions) {
    ANY_SERVICE Service = *reinterpret_cast<ANY_SERVICE const *>(reinterpret_cast<const UINT8 *>(Smst) + Offset);
    (void)Service(0, 0, 0, 0, 0, 0, 0, 0);
  }
  return EFI_SUCCESS;
}

// The platform writes a pool address into the boot-services pointer of its
// own system table.
HOSTILE_ENTRY OutPointerIntoSystemTable(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  return SystemTable->BootServices->AllocatePool(EfiBootServicesData, 16,
                                                 reinterpret_cast<VOID **>(&SystemTable->BootServices));
}

// The module hooks AllocatePool by writing the boot-services table.
HOSTILE_ENTRY OverwriteServiceSlot(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  SystemTable->BootServices->AllocatePool = nullptr;
  return EFI_SUCCESS;
}

// ---- the calling convention at calls into the platform

// Calls a service with the direction flag set: the platform's string and
// copy routines would run backwards.
HOSTILE_ENTRY DirectionFlagThenService(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  VOID *Buffer = nullptr;
  __asm__ __volatile__("std");
  const EFI_STATUS Status = SystemTable->BootServices->AllocatePool(EfiBootServicesData, 64, &Buffer);
  __asm__ __volatile__("cld");
  return Status;
}

// Calls a service with every floating-point exception unmasked.
HOSTILE_ENTRY MxcsrThenService(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  VOID *Buffer = nullptr;
  UINT32 Unmasked = 0x0000;
  __asm__ __volatile__("ldmxcsr %0" ::"m"(Unmasked));
  return SystemTable->BootServices->AllocatePool(EfiBootServicesData, 64, &Buffer);
}

// Calls a service with RSP 8 bytes off the 16-byte alignment a call needs.
NAKED_ENTRY MisalignedServiceCall(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  __asm__(
      "push %rbx\n"
      "mov 0x60(%rdx), %rax\n"  // SystemTable->BootServices
      "sub $0x28, %rsp\n"       // shadow space, one slot short of realigning
      "mov $4, %ecx\n mov $64, %edx\n lea 0x20(%rsp), %r8\n"
      "call *0x40(%rax)\n"  // AllocatePool
      "add $0x28, %rsp\n"
      "pop %rbx\n"
      "ret");
}

// ---- text

// A debug message whose bytes are not UTF-8, through the runtime status-code
// protocol as the module's own messages go.
HOSTILE_ENTRY MessageNotUtf8(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  static const EFI_GUID RuntimeStatusCode = {
      0xD2B2B828, 0x0826, 0x48A7, {0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0}};
  static const EFI_GUID DebugInfo = {0x4210019B, 0x9F17, 0x468C, {0xBF, 0xE3, 0x53, 0x04, 0x73, 0xEE, 0xE4, 0x3C}};
  static const char Text[] = "not text: \xFF\xFE\xC3(\n";
  EFI_GUID Guid = RuntimeStatusCode;
  EFI_STATUS_CODE_PROTOCOL *StatusCode = nullptr;
  if (SystemTable->BootServices->LocateProtocol(&Guid, nullptr, reinterpret_cast<VOID **>(&StatusCode)) !=
      EFI_SUCCESS) {
    return EFI_NOT_FOUND;
  }
#pragma pack(push, 1)
  struct {
    EFI_STATUS_CODE_DATA Header;
    UINT32 ErrorLevel;
    UINT32 Pad;
    UINT64 Format;
    UINT64 VaList;
    UINT64 BaseList;
  } Record = {};
#pragma pack(pop)
  Record.Header.HeaderSize = sizeof(EFI_STATUS_CODE_DATA);
  Record.Header.Size = sizeof(Record) - sizeof(EFI_STATUS_CODE_DATA);
  Record.Header.Type = DebugInfo;
  Record.ErrorLevel = 0x80000000;
  Record.Format = reinterpret_cast<UINT64>(Text);
  return StatusCode->ReportStatusCode(EFI_DEBUG_CODE, 0, 0, nullptr, &Record.Header);
}

// ---- the platform's own stack

namespace {
EFI_BOOT_SERVICES *mBootServices;
EFI_EVENT mSelfEvent;

VOID EFIAPI SignalItselfAgain(EFI_EVENT, VOID *) {
  (void)mBootServices->SignalEvent(mSelfEvent);
}
}  // namespace

// A notification that signals its own event: the platform calls it again
// from inside the service, without end.
HOSTILE_ENTRY RecursiveNotification(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  mBootServices = SystemTable->BootServices;
  if (mBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &SignalItselfAgain, nullptr, &mSelfEvent) !=
      EFI_SUCCESS) {
    return EFI_NOT_FOUND;
  }
  return mBootServices->SignalEvent(mSelfEvent);
}
