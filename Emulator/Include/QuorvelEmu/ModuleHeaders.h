// The host platform's one way into the module's headers. The module's base
// header spells NULL the way its assertion texts print it, ((void *) 0); that
// definition is for module code only. Here it stays inside the module's
// headers, so host code may include this header before or after any standard
// header and keeps the standard NULL.
#pragma once

#include <cstddef>

#pragma push_macro("NULL")
#include "Uefi.h"
#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/CheckPointList/CheckPointList.h"
#include "Library/DebugLib.h"
#include "Library/Diagnostics/DebugLevel.h"
#include "Library/Diagnostics/DebugRecords.h"
#include "Library/DxeVariableLib/VariableLib.h"
#include "Library/FlashRegionLib/DxeFlashRegionLib/FlashMapLib.h"
#include "Library/FlashRegionLib/DxeFlashRegionLib/FlashMapWalk.h"
#include "Library/HardwareAccess.h"
#include "Library/HobLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/PciExpressLib.h"
#include "Library/ReportStatusCodeLib.h"
#include "Library/SerialPort/SerialPortLib.h"
#include "Library/ServiceTables.h"
#include "Library/SettingsAccess/SettingsAccess.h"
#include "Library/StatusCodeDelivery/StatusCodeDelivery.h"
#include "Library/TscTimer/TscTimer.h"
#include "Universal/Smm/QuorvelSmm/QuorvelSmm.h"
#pragma pop_macro("NULL")
