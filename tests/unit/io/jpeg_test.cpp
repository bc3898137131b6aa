#include <gtest/gtest.h>

#include "standalone/cli/io/image_file.h"

namespace lentora::cli::io {
namespace {

TEST(JpegPlaceholder, Builds) { SUCCEED(); }

}  // namespace
}  // namespace lentora::cli::io
