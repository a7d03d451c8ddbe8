// QUORVEL_ASAN is 1 in a build with AddressSanitizer, whichever compiler
// made it (g++ defines __SANITIZE_ADDRESS__, clang answers __has_feature).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define QUORVEL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVEL_ASAN 1
#endif
#endif
#ifndef QUORVEL_ASAN
#define QUORVEL_ASAN 0
#endif
