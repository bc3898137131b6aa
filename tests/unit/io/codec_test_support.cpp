// SPDX-License-Identifier: Apache-2.0
// The core formats' tests' shared helpers.
#include "tests/unit/io/codec_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace lentora::cli::io::codec_test {

namespace fs = std::filesystem;

const fs::path& TempFolder() {
    struct Dir {
        fs::path path;
        pid_t owner = ::getpid();
        Dir() {
            std::string pattern =
                (fs::temp_directory_path() / "lentora_codec_test_XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) {
                ADD_FAILURE() << "cannot make a folder in " << fs::temp_directory_path();
            }
            path = pattern;
        }
        ~Dir() {
            std::error_code ignored;
            if (::getpid() == owner) fs::remove_all(path, ignored);
        }
    };
    static const Dir dir;
    return dir.path;
}

namespace {

/// The strings of a string attribute, every element of every value.
std::vector<std::string> Strings(const OIIO::ParamValue& p) {
    std::vector<std::string> strings;
    for (int i = 0; i < p.nvalues() * static_cast<int>(p.type().numelements()); ++i) {
        strings.emplace_back(p.get_string_indexed(i));
    }
    return strings;
}

}  // namespace

fs::path TempFile(const std::string& name) { return TempFolder() / name; }

std::vector<uint8_t> ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

OIIO::TypeDesc Oiio(Type t) {
    return OIIO::TypeDesc(static_cast<OIIO::TypeDesc::BASETYPE>(t.base),
                          static_cast<OIIO::TypeDesc::AGGREGATE>(t.aggregate),
                          static_cast<OIIO::TypeDesc::VECSEMANTICS>(t.semantics), t.arraylen);
}

Type Ours(OIIO::TypeDesc t) {
    return Type(static_cast<Base>(t.basetype), t.aggregate, t.vecsemantics, t.arraylen);
}

void WriteWithOiio(const fs::path& path, const std::vector<OIIO::ImageSpec>& parts,
                   OIIO::TypeDesc from, const std::vector<const void*>& pixels) {
    ASSERT_EQ(parts.size(), pixels.size());
    auto out = OIIO::ImageOutput::create(path.string());
    ASSERT_TRUE(out) << OIIO::geterror();
    ASSERT_TRUE(out->open(path.string(), static_cast<int>(parts.size()), parts.data()))
        << out->geterror();
    for (size_t p = 0; p < parts.size(); ++p) {
        if (p > 0) {
            ASSERT_TRUE(out->open(path.string(), parts[p], OIIO::ImageOutput::AppendSubimage))
                << out->geterror();
        }
        ASSERT_TRUE(out->write_image(from, pixels[p])) << out->geterror();
    }
    ASSERT_TRUE(out->close()) << out->geterror();
}

void WriteWithOiio(const fs::path& path, const OIIO::ImageSpec& spec, OIIO::TypeDesc from,
                   const void* pixels) {
    WriteWithOiio(path, std::vector<OIIO::ImageSpec>{spec}, from, std::vector<const void*>{pixels});
}

void ExpectSameAttributes(const OIIO::ImageSpec& theirs, const ImageSpec& ours,
                          const AttributeRules& rules) {
    for (const OIIO::ParamValue& p : theirs.extra_attribs) {
        const std::string name = p.name().string();
        if (rules.theirs_only && rules.theirs_only(name)) continue;
        const Attribute* a = ours.find(name);
        if (a == nullptr) {
            ADD_FAILURE() << "missing attribute " << name << " = " << theirs.metadata_val(p);
            continue;
        }
        const OIIO::TypeDesc type = p.type();
        const bool scalar = type.aggregate == OIIO::TypeDesc::SCALAR && type.arraylen == 0;
        if (rules.exact) {
            EXPECT_EQ(Oiio(a->type), type) << name;
        } else {
            EXPECT_EQ(static_cast<int>(a->type.base),
                      scalar && !type.is_floating_point() && type.basetype != OIIO::TypeDesc::STRING
                          ? static_cast<int>(Base::kInt32)
                          : static_cast<int>(type.basetype))
                << name;
        }
        if (type.basetype == OIIO::TypeDesc::STRING) {
            if (scalar && p.nvalues() == 1) {
                EXPECT_EQ(ours.get_string(name), p.get_string()) << name;
            } else {
                EXPECT_EQ(a->strings, Strings(p)) << name;
            }
        } else if (scalar && !rules.exact && type.is_floating_point()) {
            EXPECT_FLOAT_EQ(static_cast<float>(ours.get_float(name)), p.get_float()) << name;
        } else if (scalar && !rules.exact) {
            EXPECT_EQ(ours.get_int(name), p.get_int()) << name;
        } else {
            const size_t size = type.size() * static_cast<size_t>(p.nvalues());
            ASSERT_EQ(a->data.size(), size) << name;
            EXPECT_EQ(std::memcmp(a->data.data(), p.data(), size), 0) << name;
        }
    }
    for (const Attribute& a : ours.attributes) {
        if (rules.ours_only && rules.ours_only(a.name)) continue;
        EXPECT_NE(theirs.find_attribute(a.name), nullptr) << "extra attribute " << a.name;
    }
}

}  // namespace lentora::cli::io::codec_test
