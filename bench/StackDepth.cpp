// quorvel-stack-depth: how much stack the deepest paths of the host build
// use, measured on a stack of known size painted with a pattern; the
// deepest byte no longer holding the pattern is the high-water mark.
//
// Paths measured (each starts on a fresh, fully painted stack):
//   harness    CallInImage with an empty body: what the measuring itself
//              costs (the call scope that makes the image's state current)
//   assertion  ReportStatusCodeEx with a size but no data: its check fails
//              inside status-code delivery, DebugAssert builds the record
//              and delivers it through the same library (ReportStatusCodeEx,
//              AllocatePool, InternalReportStatusCode) into the platform's
//              SMM status-code service, which decodes and logs it
//   boot       a whole default boot: platform built, module started,
//              steps run, report made, platform torn down
// For the assertion path the stack in use at the moment module code calls
// the status-code protocol is also given, measured from the start of the
// body: the module's own part of the path, without the platform's service.
//
// Usage: quorvel-stack-depth   (no arguments; prints bytes per path)
#include <sys/mman.h>
#include <ucontext.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "QuorvelEmu/HostPlatform.h"
#include "QuorvelEmu/ModuleHeaders.h"
#include "QuorvelEmu/ScenarioFile.h"

namespace {

using namespace quorvel::emu;

constexpr size_t kStackSize = 1 << 20;
constexpr uint8_t kPaint = 0xA5;
// The size the assertion path reports with and without data.
constexpr UINTN kDataSize = 8;
constexpr EFI_STATUS_CODE_VALUE kValue = 0x01020304;

// The path that runs on the painted stack, and the context to return to.
std::function<void()> gPath;
ucontext_t gCaller;
ucontext_t gPainted;

void RunPath() {
  gPath();
}

// Runs Path on a fresh painted stack; returns the bytes of it that were
// written, from its top down to the deepest one.
size_t HighWater(const std::function<void()> &path, uint8_t *&stack_top) {
  void *mapping = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) {
    std::perror("mmap");
    return 0;
  }
  uint8_t *stack = static_cast<uint8_t *>(mapping);
  std::memset(stack, kPaint, kStackSize);
  stack_top = stack + kStackSize;
  gPath = path;
  getcontext(&gPainted);
  gPainted.uc_stack.ss_sp = stack;
  gPainted.uc_stack.ss_size = kStackSize;
  gPainted.uc_link = &gCaller;
  makecontext(&gPainted, RunPath, 0);
  swapcontext(&gCaller, &gPainted);
  size_t untouched = 0;
  while (untouched < kStackSize && stack[untouched] == kPaint) ++untouched;
  munmap(mapping, kStackSize);
  return kStackSize - untouched;
}

// The frame of the running function, as an address on the stack.
__attribute__((noinline)) uintptr_t StackHere() {
  return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
}

// Forwards to the platform's status-code service and notes the deepest
// stack pointer module code called it with.
EFI_SMM_REPORT_STATUS_CODE gForward = nullptr;
uintptr_t gDeepestCall = UINTPTR_MAX;

EFI_STATUS EFIAPI NoteDepthAndReport(const EFI_SMM_STATUS_CODE_PROTOCOL *This, EFI_STATUS_CODE_TYPE Type,
                                     EFI_STATUS_CODE_VALUE Value, UINT32 Instance, const EFI_GUID *CallerId,
                                     EFI_STATUS_CODE_DATA *Data) {
  // The caller's stack pointer at the call: above the saved frame pointer
  // and the return address.
  const uintptr_t at_call = reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) + 2 * sizeof(void *);
  if (at_call < gDeepestCall) gDeepestCall = at_call;
  return gForward(This, Type, Value, Instance, CallerId, Data);
}

struct StartedModule {
  ScenarioSpec scenario = DefaultScenario();
  std::unique_ptr<ModuleImage> image = MakeHostModuleImage(scenario);
  HostPlatform platform{scenario};
  bool started = platform.StartImage(*image) == EFI_SUCCESS;
};

}  // namespace

int main() {
  uint8_t *top = nullptr;
  int failures = 0;

  size_t harness = 0;
  {
    StartedModule module;
    if (!module.started) {
      std::fprintf(stderr, "the default boot did not start the module\n");
      return 1;
    }
    harness = HighWater([&] { module.platform.CallInImage(*module.image, [] {}); }, top);
  }

  size_t assertion = 0;
  size_t module_part = 0;
  {
    StartedModule module;
    uintptr_t body_start = 0;
    size_t assertions_before = module.platform.Report().assertions.size();
    assertion = HighWater(
        [&] {
          module.platform.CallInImage(*module.image, [&] {
            body_start = StackHere();
            if (mReportStatusCode == nullptr) return;
            gForward = mReportStatusCode;
            mReportStatusCode = &NoteDepthAndReport;
            (VOID) ReportStatusCodeEx(EFI_ERROR_CODE, kValue, 0, nullptr, nullptr, nullptr, kDataSize);
            mReportStatusCode = gForward;
          });
        },
        top);
    if (gDeepestCall == UINTPTR_MAX || module.platform.Report().assertions.size() != assertions_before + 1) {
      std::fprintf(stderr, "the assertion path did not run as expected (no assertion delivered)\n");
      ++failures;
    } else {
      module_part = body_start - gDeepestCall;
    }
  }

  size_t boot = 0;
  {
    const ScenarioSpec scenario = DefaultScenario();
    bool clean = false;
    boot = HighWater(
        [&] {
          RunReport report = RunScenario(scenario);
          clean = report.result == EFI_SUCCESS && report.violations.empty();
        },
        top);
    if (!clean) {
      std::fprintf(stderr, "the default boot did not succeed cleanly\n");
      ++failures;
    }
  }

  std::printf("Stack high-water marks, bytes (painted %zu-byte stack)\n", kStackSize);
  std::printf("  harness (CallInImage, empty body)                 %8zu\n", harness);
  std::printf("  assertion inside status-code delivery, all        %8zu\n", assertion);
  std::printf("    of it the module's, body start to the protocol  %8zu\n", module_part);
  std::printf("  whole default boot (platform, module, report)     %8zu\n", boot);
  return failures == 0 ? 0 : 1;
}
