// What happens after the first image's entry has returned: the end of boot
// services, the switch to virtual addresses, a platform protocol that
// appears late, another image of the module loaded into the same platform.
#include <fmt/format.h>

#include "Core/PlatformImpl.h"
#include "Guid/QuorvelGuids.h"

namespace quorvel::emu {

namespace {

// The step's action as a scenario names it.
const char *StepName(StepSpec::Kind kind) {
  switch (kind) {
    case StepSpec::Kind::ExitBootServices:
      return "exit-boot-services";
    case StepSpec::Kind::VirtualAddressChange:
      return "virtual-address-change";
    case StepSpec::Kind::InstallProtocol:
      return "install-protocol";
    case StepSpec::Kind::LoadImage:
      return "load-image";
  }
  return "step";
}

void RunStepAction(Platform &platform, const StepSpec &step) {
  switch (step.kind) {
    case StepSpec::Kind::ExitBootServices:
      platform.SignalGroup(gEfiEventExitBootServicesGuid);
      return;
    case StepSpec::Kind::VirtualAddressChange:
      // The offset stays in force: a later ConvertPointer converts the same way.
      platform.virtual_address_offset = step.offset;
      platform.SignalGroup(gEfiEventVirtualAddressChangeGuid);
      return;
    case StepSpec::Kind::InstallProtocol:
      platform.InstallPlatformProtocol(step.protocol, step.null_interface);
      return;
    case StepSpec::Kind::LoadImage:
      platform.step_images.push_back(platform.make_step_image(platform.scenario));
      (void)platform.Start(*platform.step_images.back());
      return;
  }
  throw std::logic_error(fmt::format("step kind {} is not known", static_cast<int>(step.kind)));
}

}  // namespace

// Each step is a span of the run's timeline, from its start to its end.
void Platform::RunStep(const StepSpec &step) {
  const uint64_t start = hardware.Now();
  RunStepAction(*this, step);
  observed.spans.push_back({"step", StepName(step.kind), start, hardware.Now()});
}

void HostPlatform::RunStep(const StepSpec &step) {
  impl_->RunStep(step);
}

void HostPlatform::SetImageFactory(ModuleImageFactory make_image) {
  impl_->make_step_image = std::move(make_image);
}

void HostPlatform::RunSteps() {
  for (const StepSpec &step : impl_->scenario.steps) impl_->RunStep(step);
}

}  // namespace quorvel::emu
