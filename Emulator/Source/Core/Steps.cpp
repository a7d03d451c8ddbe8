// What happens besides the images' entries: the end of boot services, the
// switch to virtual addresses, a platform protocol that appears late, another
// image of the module loaded into the same platform, a call of one of the
// module's routines, the image's unload. A step runs after the first image's
// entry has returned, in scenario order, or during the boot when the service
// call it waits for is made.
#include <fmt/format.h>

#include <cstring>
#include <memory>

#include "Core/CallGate.h"
#include "Core/PlatformImpl.h"
#include "Memory/PlatformArena.h"
#include "Core/ServiceCall.h"
#include "Guid/QuorvelGuids.h"
#include "QuorvelEmu/ModuleRoutines.h"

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
    case StepSpec::Kind::Call:
      return "call";
    case StepSpec::Kind::Unload:
      return "unload";
  }
  return "step";
}

std::string GuidText(const EFI_GUID &guid) {
  const std::string name = GuidName(guid);
  return name.empty() ? GuidToString(guid) : name;
}

std::string TriggerText(const StepTriggerSpec &trigger) {
  std::string text = fmt::format("{} call {}", trigger.service, trigger.call);
  if (trigger.guid) text += fmt::format(" for {}", GuidText(*trigger.guid));
  return text;
}

// What a routine's out-pointer starts as when the scenario gives no start
// value: a pattern no routine writes by chance, so an untouched output shows.
constexpr uint8_t kUnwrittenOutputByte = 0xAF;

// Every routine is called through one type: the UEFI x64 convention passes
// integer and pointer arguments, fixed or variable, in the same slots, and a
// callee ignores the slots it does not take.
using GenericRoutine = UINT64(EFIAPI *)(UINT64, UINT64, UINT64, UINT64, UINT64, UINT64, UINT64, UINT64, UINT64,
                                        UINT64, UINT64, UINT64, UINT64, UINT64, UINT64, UINT64);

// Memory a call's pointer arguments lead to, in the platform arena: the
// module may pass those addresses on (a message's format), and a report shows
// the same addresses on every run.
using ArenaBytes = std::vector<uint8_t, ArenaAllocator<uint8_t>>;

// The argument slots of one call and the memory they point at, which lives
// as long as the frame.
class CallFrame {
 public:
  struct Output {
    std::string name;
    ParameterKind kind;
    ArenaBytes *buffer;
    ArenaBytes start;
  };

  void Push(uint64_t slot) {
    if (count_ == kMaxRoutineSlots) {
      throw std::invalid_argument(fmt::format("more than {} argument slots", kMaxRoutineSlots));
    }
    slots_[count_++] = slot;
  }
  // Memory for a pointer argument; its address goes into the next slot.
  ArenaBytes *PushBuffer(const std::vector<uint8_t> &bytes) {
    // An empty buffer still has an address to pass.
    auto buffer = std::make_unique<ArenaBytes>(bytes.begin(), bytes.end());
    if (buffer->empty()) buffer->push_back(0);
    buffers_.push_back(std::move(buffer));
    Push(reinterpret_cast<uint64_t>(buffers_.back()->data()));
    return buffers_.back().get();
  }
  void AddOutput(const std::string &name, ParameterKind kind, ArenaBytes *buffer) {
    outputs_.push_back({name, kind, buffer, *buffer});
  }

  // The routine's own type is known only to the module, so the call goes
  // through the generic one on purpose; the sanitizer's check that a call's
  // type matches the callee's would refuse every such call.
#if defined(__clang__)
  __attribute__((no_sanitize("function")))
#endif
  UINT64 Call(const void *routine) const {
    auto target = reinterpret_cast<GenericRoutine>(const_cast<void *>(routine));
    return target(slots_[0], slots_[1], slots_[2], slots_[3], slots_[4], slots_[5], slots_[6], slots_[7], slots_[8],
                  slots_[9], slots_[10], slots_[11], slots_[12], slots_[13], slots_[14], slots_[15]);
  }
  const std::vector<Output> &Outputs() const { return outputs_; }

 private:
  UINT64 slots_[kMaxRoutineSlots] = {};
  size_t count_ = 0;
  std::vector<std::unique_ptr<ArenaBytes>> buffers_;
  std::vector<Output> outputs_;
};

// The call gate passes four arguments; a step's routine may take up to
// sixteen slots, so the gate runs this thunk, which lays them all out.
UINT64 EFIAPI CallWithSlots(const CallFrame *frame, const void *routine) {
  return frame->Call(routine);
}

std::vector<uint8_t> LittleEndian(uint64_t value, size_t width) {
  std::vector<uint8_t> bytes(width);
  for (size_t i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return bytes;
}

uint64_t FromLittleEndian(const ArenaBytes &bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes.size() && i < 8; ++i) value |= uint64_t{bytes[i]} << (8 * i);
  return value;
}

std::vector<uint8_t> GuidBytes(const EFI_GUID &guid) {
  std::vector<uint8_t> bytes(sizeof(EFI_GUID));
  std::memcpy(bytes.data(), &guid, sizeof(EFI_GUID));
  return bytes;
}

std::vector<uint8_t> TextBytes(const std::string &text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

std::string ValueText(const StepValueSpec &value) {
  switch (value.kind) {
    case StepValueSpec::Kind::Null:
      return "null";
    case StepValueSpec::Kind::Number:
      return fmt::format("0x{:X}", value.number);
    case StepValueSpec::Kind::Text: {
      // Control characters are shown escaped, so a format's newline does not
      // break the log line.
      std::string text = "\"";
      for (const char c : value.text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
          text += "\\n";
        } else if (c == '"' || c == '\\') {
          text += '\\';
          text += c;
        } else if (byte < 0x20 || byte >= 0x7F) {
          text += fmt::format("\\x{:02X}", byte);
        } else {
          text += c;
        }
      }
      return text + "\"";
    }
    case StepValueSpec::Kind::Guid:
      return GuidText(value.guid);
    case StepValueSpec::Kind::Bytes:
      return fmt::format("{} bytes", value.bytes.size());
    case StepValueSpec::Kind::List: {
      std::vector<std::string> items;
      for (const StepValueSpec &item : value.list) items.push_back(ValueText(item));
      return fmt::format("[{}]", fmt::join(items, ", "));
    }
  }
  return "";
}

const StepArgumentSpec *FindArgument(const StepSpec &step, const char *name) {
  for (const StepArgumentSpec &argument : step.arguments) {
    if (argument.name == name) return &argument;
  }
  return nullptr;
}

// Lays out the step's arguments in the routine's parameter order and notes
// them, readable, in the record.
void BuildFrame(const StepSpec &step, const ModuleRoutine &routine, CallFrame &frame, StepRecord &record) {
  for (const RoutineParameter &parameter : routine.parameters) {
    const StepArgumentSpec *argument = FindArgument(step, parameter.name);
    const bool null = argument != nullptr && argument->value.kind == StepValueSpec::Kind::Null;
    std::string text = argument != nullptr ? ValueText(argument->value) : "";
    switch (parameter.kind) {
      case ParameterKind::Unsigned: {
        uint64_t value = argument != nullptr ? argument->value.number : 0;
        if (argument == nullptr && parameter.size_of != nullptr) {
          const StepArgumentSpec *bytes = FindArgument(step, parameter.size_of);
          value = bytes != nullptr ? bytes->value.bytes.size() : 0;
          text = fmt::format("0x{:X}", value);
        }
        frame.Push(value);
        break;
      }
      case ParameterKind::Guid:
        if (null) {
          frame.Push(0);
        } else {
          frame.PushBuffer(GuidBytes(argument->value.guid));
        }
        break;
      case ParameterKind::Text:
        if (null) {
          frame.Push(0);
        } else {
          frame.PushBuffer(TextBytes(argument->value.text));
        }
        break;
      case ParameterKind::Bytes:
        if (null) {
          frame.Push(0);
        } else {
          frame.PushBuffer(argument->value.bytes);
        }
        break;
      case ParameterKind::Values:
        if (argument != nullptr) {
          for (const StepValueSpec &item : argument->value.list) {
            if (item.kind == StepValueSpec::Kind::Text) {
              frame.PushBuffer(TextBytes(item.text));
            } else {
              frame.Push(item.number);
            }
          }
        } else {
          text = "[]";
        }
        break;
      case ParameterKind::Out:
      case ParameterKind::OutGuid: {
        if (null) {
          frame.Push(0);
          break;
        }
        const size_t width = parameter.kind == ParameterKind::OutGuid ? sizeof(EFI_GUID) : parameter.width;
        std::vector<uint8_t> start(width, kUnwrittenOutputByte);
        if (argument != nullptr && parameter.kind == ParameterKind::Out) start = LittleEndian(argument->value.number, width);
        if (argument != nullptr && parameter.kind == ParameterKind::OutGuid) start = GuidBytes(argument->value.guid);
        frame.AddOutput(parameter.name, parameter.kind, frame.PushBuffer(start));
        text = argument != nullptr ? fmt::format("out, from {}", text) : "out";
        break;
      }
    }
    record.arguments.emplace_back(parameter.name, text);
  }
}

std::string OutputText(const CallFrame::Output &output) {
  if (output.kind == ParameterKind::OutGuid) {
    EFI_GUID guid;
    std::memcpy(&guid, output.buffer->data(), sizeof(guid));
    return GuidText(guid);
  }
  return fmt::format("0x{:X}", FromLittleEndian(*output.buffer));
}

}  // namespace

void Platform::PrepareSteps() {
  observation.report.steps.clear();
  for (size_t index = 0; index < scenario.steps.size(); ++index) {
    const StepSpec &step = scenario.steps[index];
    StepRecord record;
    record.action = StepName(step.kind);
    record.routine = step.routine;
    if (step.kind == StepSpec::Kind::Call || step.kind == StepSpec::Kind::Unload) record.image = step.image;
    if (step.when) {
      record.when = TriggerText(*step.when);
      record.error = fmt::format("{} was never made", record.when);
      step_triggers.push_back({index, 0, false});
    }
    observation.report.steps.push_back(std::move(record));
  }
}

namespace {

// Carries out the step's action; what it returned goes into Record.
void RunStepAction(Platform &platform, const StepSpec &step, StepRecord &record) {
  switch (step.kind) {
    case StepSpec::Kind::ExitBootServices:
      platform.SignalGroup(gEfiEventExitBootServicesGuid);
      return;
    case StepSpec::Kind::VirtualAddressChange:
      // The offset stays in force: a later ConvertPointer converts the same way.
      platform.tables.virtual_address_offset = step.offset;
      platform.SignalGroup(gEfiEventVirtualAddressChangeGuid);
      return;
    case StepSpec::Kind::InstallProtocol:
      platform.InstallPlatformProtocol(step.protocol, step.null_interface);
      return;
    case StepSpec::Kind::LoadImage:
      platform.images.step_images.push_back(platform.images.make_step_image(platform.scenario));
      (void)platform.Start(*platform.images.step_images.back());
      return;
    case StepSpec::Kind::Call:
    case StepSpec::Kind::Unload:
      break;
  }
  if (step.image == 0 || step.image > platform.images.started.size()) {
    record.error = fmt::format("image {} has not been started", step.image);
    return;
  }
  ModuleImage *image = platform.images.started[step.image - 1];
  if (step.kind == StepSpec::Kind::Unload) {
    HandleObject *handle = platform.images.started_handles[step.image - 1];
    const ProtocolEntry *entry = platform.protocols.boot_db.Find(handle, gEfiLoadedImageProtocolGuid);
    if (entry == nullptr) {
      // As the firmware's UnloadImage answers for a handle that is no image.
      record.status = EFI_INVALID_PARAMETER;
      record.value = "the image's handle has no loaded-image protocol";
    } else if (auto *loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(entry->interface); loaded->Unload == nullptr) {
      record.status = EFI_UNSUPPORTED;
      record.value = "the image has no Unload handler";
    } else {
      ModuleCallScope scope(platform, image);
      record.status = CallModuleRoutine(
          platform, [&] { return fmt::format("the Unload of image {} ({})", step.image, image->Name()); },
          reinterpret_cast<const void *>(loaded->Unload), reinterpret_cast<uint64_t>(ToHandle(handle)));
    }
    record.ran = true;
    platform.NoteModuleState(image);
    return;
  }
  const ModuleRoutine *routine = FindModuleRoutine(step.routine);
  if (routine == nullptr) throw std::logic_error(fmt::format("routine {} is not known", step.routine));
  const void *address = image->RoutineAddress(routine->name);
  if (address == nullptr) {
    record.error = fmt::format("{} is not found in image {} ({})", routine->name, step.image, image->Name());
    return;
  }
  CallFrame frame;
  BuildFrame(step, *routine, frame, record);
  UINT64 result;
  {
    ModuleCallScope scope(platform, image);
    result = CallModuleRoutine(
        platform, [&] { return fmt::format("the routine {} of image {} ({})", routine->name, step.image, image->Name()); },
        reinterpret_cast<const void *>(&CallWithSlots), reinterpret_cast<uint64_t>(&frame),
        reinterpret_cast<uint64_t>(address));
  }
  record.ran = true;
  switch (routine->result) {
    case ResultKind::Status:
      record.status = result;
      break;
    case ResultKind::Unsigned: {
      const uint64_t mask = routine->result_width >= 8 ? UINT64_MAX : (uint64_t{1} << (8 * routine->result_width)) - 1;
      record.value = fmt::format("0x{:X}", result & mask);
      break;
    }
    case ResultKind::Boolean:
      record.value = (result & 0xFF) != 0 ? "TRUE" : "FALSE";
      break;
    case ResultKind::Pointer:
      record.value = fmt::format("0x{:X}", result);
      break;
    case ResultKind::None:
      break;
  }
  for (const CallFrame::Output &output : frame.Outputs()) {
    record.outputs.push_back({output.name, OutputText(output), *output.buffer != output.start});
  }
  platform.NoteModuleState(image);
}

// Runs Step into Record: its action, its span on the timeline and what it
// caused.
void RunInto(Platform &platform, const StepSpec &step, StepRecord &record) {
  const size_t calls = platform.observation.trace.Records().size();
  const size_t messages = platform.observation.report.messages.size();
  const size_t assertions = platform.observation.report.assertions.size();
  const size_t status_codes = platform.observation.report.status_codes.size();
  record.error.clear();
  record.start = platform.devices.hardware.Now();
  if (step.kind != StepSpec::Kind::Call && step.kind != StepSpec::Kind::Unload) record.ran = true;
  RunStepAction(platform, step, record);
  record.end = platform.devices.hardware.Now();
  const auto &log = platform.observation.trace.Records();
  for (size_t i = calls; i < log.size(); ++i) record.calls.push_back(log[i].sequence);
  for (size_t i = messages; i < platform.observation.report.messages.size(); ++i) {
    record.messages.push_back(platform.observation.report.messages[i].text);
  }
  for (size_t i = assertions; i < platform.observation.report.assertions.size(); ++i) {
    record.assertions.push_back(platform.observation.report.assertions[i].description);
  }
  record.status_codes = platform.observation.report.status_codes.size() - status_codes;
  platform.observation.report.spans.push_back({"step", StepName(step.kind), record.start, record.end});
}

}  // namespace

// A step run on its own (not one of the scenario's) is recorded after them.
void Platform::RunStep(const StepSpec &step) {
  StepRecord record;
  record.action = StepName(step.kind);
  record.routine = step.routine;
  if (step.kind == StepSpec::Kind::Call || step.kind == StepSpec::Kind::Unload) record.image = step.image;
  RunInto(*this, step, record);
  observation.report.steps.push_back(std::move(record));
}

void Platform::RunScenarioSteps() {
  for (size_t index = 0; index < scenario.steps.size(); ++index) {
    if (scenario.steps[index].when) continue;
    RunInto(*this, scenario.steps[index], observation.report.steps[index]);
  }
}

void Platform::RunTriggeredSteps(std::string_view service, const std::optional<EFI_GUID> &guid) {
  for (size_t i = 0; i < step_triggers.size(); ++i) {
    StepTrigger &trigger = step_triggers[i];
    if (trigger.done) continue;
    const StepSpec &step = scenario.steps[trigger.step];
    if (step.when->service != service) continue;
    if (step.when->guid && (!guid || !SameGuid(*step.when->guid, *guid))) continue;
    if (++trigger.seen != step.when->call) continue;
    // Done before it runs: the step's own calls of the same service must not
    // trigger it again.
    trigger.done = true;
    RunInto(*this, step, observation.report.steps[trigger.step]);
  }
}

void HostPlatform::RunStep(const StepSpec &step) {
  impl_->RunStep(step);
}

void HostPlatform::SetImageFactory(ModuleImageFactory make_image) {
  impl_->images.make_step_image = std::move(make_image);
}

void HostPlatform::RunSteps() {
  impl_->RunScenarioSteps();
}

}  // namespace quorvel::emu
