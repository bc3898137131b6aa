// SPDX-License-Identifier: Apache-2.0
// The entry of one core format's plug-in: built once per format, with LENTORA_CODEC_OPEN and
// LENTORA_CODEC_CREATE naming its reader's and writer's factories.
#include "imageio/codec.h"

namespace {

const lentora::cli::io::Codec kCodec = {
    lentora::cli::io::Codec::kVersion, lentora::cli::io::LENTORA_CODEC_OPEN,
    lentora::cli::io::LENTORA_CODEC_CREATE, lentora::cli::io::SetCodecThreads};

}  // namespace

extern "C" __attribute__((visibility("default"))) const lentora::cli::io::Codec* lentora_codec() {
    return &kCodec;
}
