// Operation 14 through the loaded library: the values a host sizes and configures with, and
// the banner byte for byte in code page 437.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/driver_library.h"

namespace kelnf::test {
namespace {

// The banner as a host shows it, byte for byte in code page 437. The notice line centres the
// version in the frame, so this text holds for a version of five characters.
static_assert(sizeof(KELNF_VERSION) == 6, "the expected banner below centres a five-character version");
const char kExpectedBanner[] =
    "\n"
    " \xC9\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD"
    "\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD"
    "\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xBB\n"
    " \xBA \xDB\xDB\xDB\xDB\xDB\xB2\xB2\xB2\xB2\xB2\xB2\xB1\xB1\xB1\xB1\xB1\xB1\xB0\xB0"
    "\xB0\xB0\xB0\xB0 K E L N F \xB0\xB0\xB0\xB0\xB0\xB0\xB1\xB1\xB1\xB1\xB1\xB1\xB2\xB2"
    "\xB2\xB2\xB2\xB2\xDB\xDB\xDB\xDB\xDB \xBA\n"
    " \xBA          NF Fire Alarm System, Driver installed.          \xBA\n"
    " \xBA           Addressable FACP , NF serial protocol           \xBA\n"
    " \xBA        KelNF " KELNF_VERSION " - addressable FACP event driver        \xBA\n"
    " \xC8\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD"
    "\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD"
    "\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xBC\n";

TEST(SelfDescription, ReportsTheDriversValues) {
    DriverInfo info;
    std::memset(&info, 0xCC, sizeof info);
    ASSERT_EQ(Call(KEL_OP_DESCRIBE, nullptr, &info), KEL_RESULT_DONE);

    EXPECT_EQ(info.driverType, 70);
    EXPECT_STREQ(info.name, "NF Fire Alarm System");
    ASSERT_NE(info.banner, nullptr);
    EXPECT_EQ(info.instanceSize, sizeof(void *) == 4 ? 3244u : 3248u);
    EXPECT_EQ(info.defaultReadTimeout, 4u);
    EXPECT_EQ(info.defaultLine.baud, 9600);
    EXPECT_EQ(info.defaultLine.dataBits, 8);
    EXPECT_EQ(info.defaultLine.stopBits, 0);
    EXPECT_EQ(info.defaultLine.parity, 0);
    EXPECT_EQ(info.controlFlags, 8u);
}

TEST(SelfDescription, BannerIsTheFramedCodePage437Text) {
    const std::string banner = Describe().banner;
    EXPECT_EQ(banner.size(), 379u);
    EXPECT_EQ(banner, kExpectedBanner);
}

TEST(SelfDescription, IsIdenticalOnEveryCallWithOrWithoutAnInstance) {
    HostInstance instance;
    DriverInfo first;
    DriverInfo second;
    std::memset(&first, 0x11, sizeof first);
    std::memset(&second, 0x77, sizeof second);
    ASSERT_EQ(Call(KEL_OP_DESCRIBE, nullptr, &first), KEL_RESULT_DONE);
    const auto instanceBefore = instance.Bytes();
    ASSERT_EQ(Call(KEL_OP_DESCRIBE, instance.get(), &second), KEL_RESULT_DONE);

    EXPECT_EQ(instance.Bytes(), instanceBefore) << "describing touches no instance";
    EXPECT_EQ(first.name, second.name) << "the texts are static";
    EXPECT_EQ(first.banner, second.banner);
    EXPECT_EQ(first.driverType, second.driverType);
    EXPECT_EQ(first.instanceSize, second.instanceSize);
    EXPECT_EQ(first.defaultReadTimeout, second.defaultReadTimeout);
    EXPECT_EQ(std::memcmp(&first.defaultLine, &second.defaultLine, sizeof(LineSettings)), 0);
    EXPECT_EQ(first.controlFlags, second.controlFlags);
}

} // namespace
} // namespace kelnf::test
