#pragma once
// Helpers shared by the settings-store tests: the factory file image written out
// from the documented layout (not from the module's own tables), an independent
// checksum, and small fixtures.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "params/ctrl_sys_param.h"
#include "platform/param_io.h"
#include "support/sandbox.h"

namespace ptest {

constexpr std::size_t kFileSize = 1024;

// Wrapping sum of the little-endian words at bytes 16..1023.
inline std::uint32_t file_sum(const std::string& img) {
    std::uint32_t sum = 0;
    for (std::size_t i = 16; i + 4 <= kFileSize; i += 4) {
        sum += static_cast<std::uint32_t>(static_cast<unsigned char>(img[i])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(img[i + 1])) << 8 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(img[i + 2])) << 16 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(img[i + 3])) << 24;
    }
    return sum;
}

inline void put_u32(std::string& img, std::size_t off, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        img[off + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

inline std::uint32_t get_u32(const std::string& img, std::size_t off) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(img[off + i]);
    return v;
}

inline void put_u16(std::string& img, std::size_t off, std::uint16_t v) {
    img[off] = static_cast<char>(v & 0xFF);
    img[off + 1] = static_cast<char>(v >> 8);
}

inline std::uint16_t get_u16(const std::string& img, std::size_t off) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(img[off]) |
                                      static_cast<unsigned char>(img[off + 1]) << 8);
}

inline void put_text(std::string& img, std::size_t off, const char* text) {
    std::memcpy(&img[off], text, std::strlen(text));
}

// Writes the checksum of bytes 16..1023 at byte 8.
inline void seal(std::string& img) {
    put_u32(img, 8, file_sum(img));
}

// The file a restore of factory defaults (mode 0) writes on its first save.
inline std::string factory_image(std::uint32_t save_counter = 1) {
    std::string img(kFileSize, '\0');
    put_text(img, 0, "PSYS");
    put_u32(img, 4, save_counter);
    // wireless
    put_u16(img, 18, 9);
    put_text(img, 20, "QZ-M70");
    put_text(img, 36, "kwpe3#za");
    put_text(img, 54, "00:00:00:00:00:00");
    put_text(img, 71, "00:00:00:00:00:00");
    put_text(img, 88, "00:00:00:00:00:00");
    put_text(img, 105, "00:00:00:00:00:00");
    // network
    put_text(img, 124, "192.168.98.100");
    put_text(img, 140, "255.255.255.0");
    put_text(img, 156, "192.168.98.1");
    put_text(img, 172, "192.168.98.112");
    put_text(img, 188, "192.168.98.111");
    // video: profile High, bit rate AUTO
    put_u16(img, 206, 2);
    put_u16(img, 208, 5);
    // remote: interface OFF, reserved 2, 38400 baud
    put_u16(img, 224, 1);
    put_u16(img, 228, 2);
    put_u16(img, 240, 2);
    // intercom levels
    put_u16(img, 250, 8);
    put_u16(img, 252, 8);
    // information
    put_text(img, 256, "Version:1.0");
    put_text(img, 276, "Station");
    put_text(img, 292, "QZ-M70");
    put_text(img, 308, "192.168.98.112");
    put_text(img, 324, "255.255.255.0");
    put_text(img, 340, "00:00:00:00:00:00");
    // default Wi-Fi
    put_text(img, 370, "yie7438");
    put_text(img, 386, "472913685");
    for (std::size_t i = 402; i < kFileSize; ++i)
        img[i] = static_cast<char>(0xFF);
    seal(img);
    return img;
}

// The first 1024 bytes of the in-memory record.
inline std::string record_image() {
    SysParam copy;
    vSysParamSnapshot(&copy);
    return std::string(reinterpret_cast<const char*>(&copy), kFileSize);
}

// Bytes 16..1023: the settings without magic, counter and checksum.
inline std::string settings_of(const std::string& img) {
    return img.substr(16, kFileSize - 16);
}

// Offset of the first byte where a and b differ (the shorter length when one
// is a prefix of the other), or -1 when they are equal. Keeps failure output
// short: a whole 1 KiB image is not printed.
inline long first_diff(const std::string& a, const std::string& b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return static_cast<long>(i);
    return a.size() == b.size() ? -1 : static_cast<long>(n);
}

// A text setting (at most 16 bytes) read through its getter, up to its first
// zero byte.
inline std::string text_setting(int (*get)(unsigned char**, int)) {
    unsigned char buf[17] = {};
    unsigned char* p = buf;
    EXPECT_EQ(get(&p, 16), 0);
    return reinterpret_cast<const char*>(buf);
}

// Runs f with standard output captured and returns what was printed.
template <class F> std::string console_of(F&& f) {
    txtest::ConsoleCapture cap;
    f();
    return cap.take();
}

// Each test in a fresh working directory, with the record zeroed and the POSIX
// file operations in place.
class StoreTest : public ::testing::Test {
protected:
    StoreTest() {
        params::param_io_set(nullptr);
        std::memset(&g_strSysParam, 0, sizeof g_strSysParam);
    }
    ~StoreTest() override {
        params::param_io_set(nullptr);
        std::memset(&g_strSysParam, 0, sizeof g_strSysParam);
    }

    std::string main_file() const { return txtest::read_file(sandbox_.path("sysconfig")); }
    std::string bak_file() const { return txtest::read_file(sandbox_.path(".sysconfig-bak")); }

    // Loads with the console captured; returns iSysParamInit's result.
    int load(std::string* console = nullptr) {
        int rc = 0;
        std::string out = console_of([&] { rc = iSysParamInit(); });
        if (console != nullptr)
            *console = out;
        return rc;
    }

    txtest::TempSandbox sandbox_;
};

} // namespace ptest
