// SPDX-License-Identifier: Apache-2.0
// The page's files, compiled into the program from page/ so that the preview serves them without
// reading any file.
#pragma once

#include <string_view>
#include <vector>

namespace lentora::preview {

/// One file of the page: the path it is served at, its content type and its text.
struct Asset {
    const char* path;
    const char* type;
    std::string_view body;
};

/// The page's files: "/", "/preview.js" and "/preview.css".
const std::vector<Asset>& PageAssets();

}  // namespace lentora::preview
