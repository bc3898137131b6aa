// The module's translation unit: the entry points live in the effect library; this file only makes
// the linker keep them, so that the module exports exactly FilterMain and PluginDataEntryFunction.
#include "entry/entry.h"

namespace {
[[maybe_unused]] const ZR_FilterMain kKeepFilterMain = &FilterMain;
[[maybe_unused]] const ZR_PluginDataEntry kKeepRegistration = &PluginDataEntryFunction;
}  // namespace
