// Shared by the image tests: where the built images are, and the skip for a
// build of the host platform that cannot run images.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "QuorvelEmu/PeImage.h"

namespace quorvel::emu::test {

// The images the build made (empty when the image build is off).
inline const std::string kShippedImage = QUORVEL_IMAGE;
inline const std::string kDebugImage = QUORVEL_DEBUG_IMAGE;

}  // namespace quorvel::emu::test

// Skips the test, with the reason, where images cannot run (the sanitizer
// build, or a kernel that cannot trap TSC reads).
#define SKIP_WITHOUT_IMAGE_HOSTING()                                                \
  do {                                                                              \
    std::string why_images_cannot_run;                                              \
    if (!::quorvel::emu::ImageHostingAvailable(&why_images_cannot_run)) {           \
      GTEST_SKIP() << "images cannot run in this build: " << why_images_cannot_run; \
    }                                                                               \
  } while (0)

// Skips the test when the build made no firmware image.
#define SKIP_WITHOUT_BUILT_IMAGE()                                                             \
  do {                                                                                         \
    if (::quorvel::emu::test::kShippedImage.empty()) GTEST_SKIP() << "the image build is off"; \
  } while (0)
