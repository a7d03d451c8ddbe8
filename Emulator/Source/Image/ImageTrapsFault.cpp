// The end of a run whose image faulted: where the fault lies in the image,
// the report with the fault in it, and the exit.
#include <fmt/format.h>
#include <unistd.h>

#include <limits>

#include "Core/Containment.h"
#include "Core/PlatformImpl.h"
#include "Core/ServiceCall.h"
#include "Faults/FaultEnd.h"
#include "Image/ImageTrapsState.h"

namespace quorvel::emu {
namespace {

ImageFaultStop gStop;

// An address outside the image names the nearest section only when it is
// this close to it (a pointer that ran off the end of a table).
constexpr uint64_t kNearbyDistance = 1 << 20;

}  // namespace

void SetImageFaultStop(ImageFaultStop stop) {
  gStop = stop;
  SetRunStop(std::move(stop));
}

std::string NameImageAddress(uint64_t address) {
  for (const TrappedImage *image : TrappedImages()) {
    if (image->Contains(address)) return DescribeImageAddress(address);
  }
  return "";
}

std::string DescribeImageAddress(uint64_t address) {
  const PeSectionLayout *nearest = nullptr;
  const TrappedImage *nearest_image = nullptr;
  uint64_t nearest_distance = std::numeric_limits<uint64_t>::max();
  for (const TrappedImage *image : TrappedImages()) {
    const PeSectionLayout *below = nullptr;
    for (const auto &section : image->sections) {
      if (address >= section.address && address - section.address < section.size) {
        return fmt::format("{} {}+0x{:X}", image->name, section.name, address - section.address);
      }
      const uint64_t end = section.address + section.size;
      const uint64_t distance = address >= end ? address - end : section.address - address;
      if (distance < nearest_distance) {
        nearest_distance = distance;
        nearest = &section;
        nearest_image = image;
      }
      if (section.address + section.size <= address && (below == nullptr || section.address > below->address)) {
        below = &section;
      }
    }
    if (image->Contains(address)) {
      if (below == nullptr) return fmt::format("{} headers+0x{:X}", image->name, address - image->base);
      return fmt::format("{}, 0x{:X} bytes past the end of {}", image->name, address - (below->address + below->size),
                         below->name);
    }
  }
  if (nearest == nullptr || nearest_distance > kNearbyDistance) return "outside the image";
  return fmt::format("outside the image; nearest section {} of {}, 0x{:X} bytes {}", nearest->name, nearest_image->name,
                     nearest_distance, address < nearest->address ? "below it" : "past its end");
}

void StopForImageFault(const std::string &detail) {
  EndRunAfterFault(AttachedPlatform(), "image-fault", detail, gStop, "the image", kImageFaultExitCode);
}

}  // namespace quorvel::emu
