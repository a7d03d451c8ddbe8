// The one header every module source includes first: UEFI/PI base types and
// tables, and the two storage classes of module data.
#pragma once

#include "Pi/PiHob.h"
#include "Pi/PiSmmCis.h"
#include "Pi/PiStatusCode.h"
#include "Uefi/UefiBaseType.h"
#include "Uefi/UefiSpec.h"

// Assertion texts spell a null pointer the way firmware listeners expect it,
// "((void *) 0)". Module code therefore writes NULL only in conditions and
// uses nullptr wherever a typed null pointer is needed.
#undef NULL
#define NULL ((void *) 0)

// MODULE_STATE marks every mutable module-level variable. In the host build
// they are gathered in one section so that the host platform can give each
// loaded image its own copy that starts from the load-time values; in the
// image they are ordinary data.
//
// FIXED_SETTING marks a build-time setting. The image keeps it read-only; the
// host build keeps it in a section of its own so that a scenario can patch it
// the way a platform build would.
#if defined(QUORVEL_HOST_BUILD)
#define MODULE_STATE __attribute__((section("quorvel_state"), used))
#define FIXED_SETTING __attribute__((section("quorvel_settings"), used))
#define FIXED_SETTING_DECL
#else
#define MODULE_STATE
#define FIXED_SETTING const
#define FIXED_SETTING_DECL const
#endif
