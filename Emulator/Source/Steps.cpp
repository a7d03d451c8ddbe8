// What happens after the first image's entry has returned: the end of boot
// services, the switch to virtual addresses, a platform protocol that
// appears late, another image of the module loaded into the same platform.
#include <fmt/format.h>

#include "Guid/QuorvelGuids.h"
#include "PlatformImpl.h"

namespace quorvel::emu {

void Platform::RunStep(const StepSpec &step) {
  switch (step.kind) {
    case StepSpec::Kind::ExitBootServices:
      SignalGroup(gEfiEventExitBootServicesGuid);
      return;
    case StepSpec::Kind::VirtualAddressChange:
      // The offset stays in force: a later ConvertPointer converts the same way.
      virtual_address_offset = step.offset;
      SignalGroup(gEfiEventVirtualAddressChangeGuid);
      return;
    case StepSpec::Kind::InstallProtocol:
      InstallPlatformProtocol(step.protocol);
      return;
    case StepSpec::Kind::LoadImage:
      step_images.push_back(make_step_image(scenario));
      (void)Start(*step_images.back());
      return;
  }
  throw std::logic_error(fmt::format("step kind {} is not known", static_cast<int>(step.kind)));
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
