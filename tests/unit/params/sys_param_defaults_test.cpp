// Factory defaults: the exact file image, the restore that keeps provisioned
// Wi-Fi credentials, and the checksum that guards the files.
#include "support/sys_param_util.h"

#include <cerrno>

#include "base/ctrl_common.h"

namespace {

using ptest::factory_image;
using ptest::StoreTest;

TEST_F(StoreTest, FirstStartWritesTheFactoryImageToBothFiles) {
    std::string out;
    ASSERT_EQ(load(&out), 0);
    EXPECT_NE(out.find("SYS_PARAM_DATA_LENGTH_SIZEOF = 402, SYS_PARAM_DATA_LENGTH = 402\n"),
              std::string::npos);
    EXPECT_NE(out.find("\n\r [host] siSysParamInit: Open r sysconfig failed.it's not exist.\n"),
              std::string::npos);

    const std::string expected = factory_image(1);
    const std::string main = main_file();
    ASSERT_EQ(main.size(), 1024u);
    EXPECT_EQ(ptest::first_diff(main, expected), -1);
    EXPECT_EQ(ptest::first_diff(bak_file(), expected), -1);
    EXPECT_EQ(ptest::first_diff(ptest::record_image(), expected), -1);

    // The MAC texts run into each other without terminators.
    EXPECT_EQ(main.substr(54, 18), "00:00:00:00:00:000");
    // In memory the fill continues to the end of the record.
    for (std::size_t i = 402; i < sizeof(SysParam); ++i)
        ASSERT_EQ(reinterpret_cast<const unsigned char*>(&g_strSysParam)[i], 0xFF) << i;
}

TEST_F(StoreTest, RestoreMode1PutsProvisionedCredentialsIntoService) {
    ASSERT_EQ(load(), 0);
    unsigned char wanted[16] = "Studio-Link-07";
    std::string out = ptest::console_of([&] {
        EXPECT_EQ(iSetDefaultWirelessSSID_PASSWD(wanted, 16), 0);
        EXPECT_EQ(iSetTallyMode(1), 0);
        EXPECT_EQ(iSetIntercomMicLevel(3), 0);
    });
    int rc = -1;
    out = ptest::console_of([&] { rc = vSetDefaultSysParam(1); });
    EXPECT_EQ(rc, 0);

    // Everything factory (the save counter starts again from 0) except the
    // working SSID and passphrase, which take the provisioned default block;
    // that block itself is unchanged.
    std::string expected = factory_image(1);
    std::memcpy(&expected[20], wanted, 16);
    std::memcpy(&expected[36], wanted, 16);
    std::memcpy(&expected[370], wanted, 16);
    std::memcpy(&expected[386], wanted, 16);
    ptest::seal(expected);
    EXPECT_EQ(ptest::first_diff(main_file(), expected), -1);
    EXPECT_EQ(ptest::first_diff(bak_file(), expected), -1);
}

TEST_F(StoreTest, RestoreMode0ForgetsProvisioning) {
    ASSERT_EQ(load(), 0);
    unsigned char wanted[16] = "Other";
    ptest::console_of([&] { ASSERT_EQ(iSetDefaultWirelessSSID_PASSWD(wanted, 16), 0); });
    int rc = -1;
    ptest::console_of([&] { rc = vSetDefaultSysParam(0); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ptest::first_diff(main_file(), factory_image()), -1);
}

TEST(SysParamDefaults, BlockInitialisersIgnoreNull) {
    vInitSysParamHead(nullptr);
    vInitDefaultParamWireless(nullptr);
    vInitDefaultParamNetwork(nullptr);
    vInitDefaultParamVideo(nullptr);
    vInitDefaultParamTally(nullptr);
    vInitDefaultParamFan(nullptr);
    vInitDefaultParamRemote(nullptr);
    vInitDefaultParamIntercom(nullptr);
    vInitDefaultParamInformation(nullptr);
    vInitDefaultParamStatus(nullptr);
    vInitDefaultParamDefaultWifi(nullptr);
    // Each one writes its own block only.
    SysParam rec;
    std::memset(&rec, 0xAB, sizeof rec);
    vInitDefaultParamTally(&rec.strTally);
    vInitDefaultParamStatus(&rec.strStatus);
    const auto* b = reinterpret_cast<const unsigned char*>(&rec);
    EXPECT_EQ(b[215], 0xAB);
    EXPECT_EQ(b[216], 0);
    EXPECT_EQ(b[219], 0);
    EXPECT_EQ(b[220], 0xAB);
    EXPECT_EQ(b[357], 0xAB);
    for (int i = 358; i < 370; ++i)
        EXPECT_EQ(b[i], 0) << i;
    EXPECT_EQ(b[370], 0xAB);
}

TEST(SysParamChecksum, Examples) {
    std::uint32_t sum = 99;
    const unsigned char five[] = {0x01, 0x00, 0x00, 0x00, 0x05};
    ASSERT_EQ(iDataCrcCounter(five, 5, &sum), 0);
    EXPECT_EQ(sum, 6u);
    alignas(4) unsigned char zeros[1008] = {};
    ASSERT_EQ(iDataCrcCounter(zeros, sizeof zeros, &sum), 0);
    EXPECT_EQ(sum, 0u);
}

// A file system on which nothing can be written or renamed: a load that
// rejects the main file then gets no further than trying.
int open_read_only(const char* path, params::ParamOpenMode mode) {
    if (mode != params::ParamOpenMode::Read)
        return -EROFS;
    return params::param_io_posix().open(path, mode);
}
int rename_refused(const char*, const char*) {
    return -1;
}

// Every single-bit change of the checksummed area makes the main file fail the
// load; changes of the save counter and of the reserved word go unnoticed.
TEST_F(StoreTest, ChecksumGuardsBytes16To1023Only) {
    const std::string good = factory_image(7);
    params::ParamIo read_only = params::param_io_posix();
    read_only.open = open_read_only;
    read_only.rename = rename_refused;
    params::param_io_set(&read_only);
    int undetected = 0;
    for (std::size_t pos = 16; pos < 1024; ++pos) {
        std::string img = good;
        img[pos] = static_cast<char>(img[pos] ^ (1 << (pos % 8)));
        txtest::write_file(sandbox_.path("sysconfig"), img);
        std::string out;
        load(&out);
        if (out.find("Main sysparam chksum err") == std::string::npos)
            ++undetected;
    }
    EXPECT_EQ(undetected, 0);
    params::param_io_set(nullptr);

    for (std::size_t pos : {4u, 5u, 6u, 7u, 12u, 13u, 14u, 15u}) {
        std::string img = good;
        img[pos] = static_cast<char>(img[pos] ^ 0x5A);
        txtest::write_file(sandbox_.path("sysconfig"), img);
        std::string out;
        EXPECT_EQ(load(&out), 0) << pos;
        EXPECT_NE(out.find("\n\r [host] Main sysparam OK."), std::string::npos) << pos;
        EXPECT_EQ(ptest::first_diff(main_file(), img), -1) << "a good main file is not rewritten";
    }
}

} // namespace
