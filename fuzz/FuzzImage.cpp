// fuzz-image: fuzz-boot's whole boot (the same input, BootInput.h) run on the
// shipped image, QuorvelSmm.efi, instead of the host build. The image's
// basic blocks are libFuzzer's extra counters (one-shot breakpoints: a block
// that ran once runs natively after), beside the coverage hooks of the host
// platform. A crash, a UBSan report, an image fault, an exception out of the
// platform or any violation in the run's report is a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "BootCheck.h"
#include "BootInput.h"
#include "QuorvelEmu/HostPlatform.h"
#include "QuorvelEmu/ImageCoverage.h"
#include "QuorvelEmu/PeImage.h"
#include "QuorvelEmu/Report.h"

namespace {

// One counter per block (the image has about 1,500); libFuzzer clears them
// before each input.
constexpr size_t kBlockCounters = 1 << 13;
__attribute__((used, section("__libfuzzer_extra_counters"))) uint8_t gImageBlocks[kBlockCounters];

// The image run from the build, or QUORVEL_FUZZ_IMAGE.
const char *ImagePath() {
  const char *path = std::getenv("QUORVEL_FUZZ_IMAGE");
  return path != nullptr ? path : QUORVEL_IMAGE;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  using namespace quorvel;
  std::string why;
  if (!emu::ImageHostingAvailable(&why)) {
    std::fprintf(stderr, "fuzz-image: images cannot run in this build: %s\n", why.c_str());
    std::exit(2);
  }
  emu::SetImageCoverageCounters(gImageBlocks, kBlockCounters);
  // At the end of a campaign: how much of the image its inputs ran.
  std::atexit([] {
    for (const emu::ImageCoverageRecord &record : emu::ImageCoverageRecords()) {
      size_t hit = 0;
      for (const emu::ImageBlock &block : record.blocks) hit += block.hit ? 1 : 0;
      std::fprintf(stderr, "fuzz-image: %zu of %zu blocks of the image's .text ran\n", hit, record.blocks.size());
    }
  });
  // An image fault ends the run: a finding, kept by libFuzzer's crash
  // handler.
  emu::SetImageFaultStop([](const emu::RunReport &report) {
    for (const auto &violation : report.violations) {
      std::fprintf(stderr, "fuzz-image: violation %s: %s\n", violation.kind.c_str(), violation.detail.c_str());
    }
    std::abort();
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace quorvel;
  // Kept from input to input for its flash window's storage.
  static emu::ScenarioSpec &scenario = *new emu::ScenarioSpec;
  fuzz::DecodeBootInput(data, size, scenario);
  int result = 0;
  try {
    fuzz::CheckBoot("fuzz-image", scenario, [](const emu::ScenarioSpec &run) -> std::unique_ptr<emu::ModuleImage> {
      return emu::LoadPeModuleImage(ImagePath(), run);
    });
  } catch (const emu::ImageHostingError &) {
    // A platform the host cannot trap for the image (a device range where
    // this process cannot reserve memory, such as below the kernel's lowest
    // mapping address): no run, and nothing for the corpus.
    result = -1;
  }
  fuzz::ReleaseBootInput(scenario);
  return result;
}
