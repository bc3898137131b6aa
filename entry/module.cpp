// SPDX-License-Identifier: Apache-2.0
// The module's translation unit: the entry points live in the effect library; this file only makes
// the linker keep them, so that the module exports exactly FilterMain and PluginDataEntryFunction.
#include "entry/entry.h"

namespace {
[[gnu::used]] const ZR_FilterMain kKeepFilterMain = &FilterMain;
[[gnu::used]] const ZR_PluginDataEntry kKeepRegistration = &PluginDataEntryFunction;
}  // namespace
