#include <gtest/gtest.h>

#include "standalone/cli/io/image_file.h"

namespace lentora::cli::io {
namespace {

TEST(PngPlaceholder, Builds) { SUCCEED(); }

}  // namespace
}  // namespace lentora::cli::io
