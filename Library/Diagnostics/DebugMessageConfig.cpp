// Translation of the DEBUG_MESSAGE_CONFIG record into a print level.
#include "DebugLevel.h"
#include "Library/DebugLib.h"

namespace {

// The level bit that each switch byte sets, in record order.
constexpr UINT32 DEBUG_MESSAGE_CONFIG_SWITCH_BITS[] = {
    DEBUG_INIT,     DEBUG_WARN, DEBUG_LOAD,  DEBUG_FS,      DEBUG_INFO,  DEBUG_DISPATCH,
    DEBUG_VARIABLE, DEBUG_BM,   DEBUG_BLKIO, DEBUG_NET,     DEBUG_UNDI,  DEBUG_LOADFILE,
    DEBUG_EVENT,    DEBUG_GCD,  DEBUG_CACHE, DEBUG_VERBOSE, DEBUG_ERROR,
};
static_assert(sizeof(DEBUG_MESSAGE_CONFIG_SWITCH_BITS) / sizeof(UINT32) == sizeof(DEBUG_MESSAGE_CONFIG::Switch));

// Levels of the presets 1 to 4; preset 0 is the build default and any other
// value gives no level at all.
constexpr UINT8 DEBUG_MESSAGE_PRESET_DEFAULT = 0;
constexpr UINT32 DEBUG_MESSAGE_PRESET_LEVELS[] = {
    DEBUG_INFO, DEBUG_ERROR, DEBUG_WARN,
    0xFFFFFFCF,  // every bit but DEBUG_POOL and DEBUG_PAGE
};
static_assert(DEBUG_MESSAGE_PRESET_LEVELS[3] == (UINT32) ~(DEBUG_POOL | DEBUG_PAGE));

}  // namespace

UINT32 EFIAPI DebugMessageConfigToLevel(const DEBUG_MESSAGE_CONFIG *Config) {
  if (Config->CustomLevelEnable != 0) {
    UINT32 Level = 0;
    for (UINTN Index = 0; Index < sizeof(Config->Switch); Index++) {
      if (Config->Switch[Index] != 0) {
        Level |= DEBUG_MESSAGE_CONFIG_SWITCH_BITS[Index];
      }
    }
    return Level;
  }
  if (Config->LevelPreset == DEBUG_MESSAGE_PRESET_DEFAULT) {
    return DefaultDebugPrintLevel;
  }
  UINTN Preset = (UINTN)Config->LevelPreset - 1;
  if (Preset < sizeof(DEBUG_MESSAGE_PRESET_LEVELS) / sizeof(UINT32)) {
    return DEBUG_MESSAGE_PRESET_LEVELS[Preset];
  }
  return 0;
}
