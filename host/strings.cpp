// SPDX-License-Identifier: Apache-2.0
// The effect's localized string table: thirteen key=default texts and the closing entry, static
// data that the host loads at start-up and localizes by key.
#include "host/strings.h"

namespace lentora {
namespace {

/// The entries, by index. Writable static data, as the host expects it; the effect never writes it.
ZR_StringEntry g_entries[kStrCount + 1] = {
    {"$$$/VX/Lentora/LStr/0000=Lentora v%ld.%ld#{cr}#{cr}Introduce or remove lens distortion."
     "#{cr}#{cr}Copyright 2026 The Lentora developers.",
     {0, 0, 0}},
    {"$$$/VX/Lentora/LStr/0001=Reverse Lens Distortion", {0, 0, 0}},
    {"$$$/VX/Lentora/LStr/0002=Optimal Pixels (Invalidates Reversal)", {0, 0, 0}},
    {"$$$/VX/Lentora/LStr/0003=Horizontal|Vertical|Diagonal", {0, 0, 0}},
    {"$$$/VX/Lentora/LStr/0004=Off|Max 2X|Max 4X|Unlimited", {0, 0, 0}},
    {"$$$/VX/Lentora/LStr/0005=Field Of View (FOV)", {0, 0, 0}},
    {"$$$/VX/Lentora/LStr/0006=", {0, 0, 0}},
    {"$$$/VX/Lentora/LStr/0007=FOV Orientation", {0, 0, 0}},
    {"$$$/VX/Lentora/LStr/0008=View Center", {0, 0, 0}},
    {"$$$/VX/Lentora/LStr/0009=", {0, 0, 0}},
    {"$$$/VX/Lentora/LStr/0010=Resize", {0, 0, 0}},
    {"$$$/VX/Lentora/LStr/0011=Failed to acquire suite.", {0, 0, 0}},
    {"$$$/VX/Lentora/LStr/0012=Failed to release suite.", {0, 0, 0}},
    {nullptr, {-1, -1, 0}},
};

ZR_StringTable g_descriptor = {kStringTableName, kStrCount + 1, g_entries};

}  // namespace

ZR_StringTable* StringTableDescriptor() { return &g_descriptor; }

}  // namespace lentora
