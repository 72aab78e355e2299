#include "split_info/VodUrl.h"

#include <gtest/gtest.h>

namespace tarn {
namespace {

class VodUrl : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 20; ++i) {
            m_cid[i] = static_cast<uint8_t>(i);
            m_gcid[i] = static_cast<uint8_t>(0x20 + i);
        }
        // Each value appears in the path in hex: 709 becomes 000002C5, 61613 becomes
        // 000000000000F0AD in sixteen digits, and 61509 becomes 0000F045.
        m_info.header_end = 709;
        m_info.file_size = 61613;
        m_info.tail_size = 104;
        m_info.bit_rate = 164296;
        m_info.packet_size = 3200;
        m_info.play_value = 19;
        m_info.data_end = 61509;
    }
    uint8_t m_cid[20];
    uint8_t m_gcid[20];
    SplitInfo m_info;
};

// The key is the MD5 of CID, GCID and the little-endian size, computed independently.
TEST_F(VodUrl, TwelveComponents) {
    std::string path;
    ASSERT_TRUE(make_vod_path(m_cid, m_gcid, m_info, "/data/films/a.wmv", path));
    const std::string expected =
        "/0/000102030405060708090A0B0C0D0E0F10111213/202122232425262728292A2B2C2D2E2F30313233/"
        "000000000000F0AD/000002C5/00000068/000281C8/00000C80/00000013/0000F045/"
        "5A2199068610CB35D6BE289F4612EE73/a.wmv";
    EXPECT_EQ(path, expected);
    EXPECT_EQ(make_vod_url("10.0.0.5", 8000, path), "http://10.0.0.5:8000" + expected);
    EXPECT_EQ(vod_length(m_info), 3u);
}

TEST_F(VodUrl, NameAndLargeFiles) {
    std::string path;
    // The name is cut after the last '/', and after the last backslash only when the path has no
    // '/'.
    ASSERT_TRUE(make_vod_path(m_cid, m_gcid, m_info, "D:\\films\\b.wmv", path));
    EXPECT_EQ(path.substr(path.rfind('/')), "/b.wmv");
    ASSERT_TRUE(make_vod_path(m_cid, m_gcid, m_info, "/x/y\\c.wmv", path));
    EXPECT_EQ(path.substr(path.rfind('/')), "/y\\c.wmv");

    // The size has 16 digits; a data end past 4 GiB cannot be written in 8.
    m_info.file_size = 5368709120ULL;
    ASSERT_TRUE(make_vod_path(m_cid, m_gcid, m_info, "a.wmv", path));
    EXPECT_NE(path.find("/0000000140000000/"), std::string::npos);
    EXPECT_NE(path.find("/648C770EC08A67FE625DB06EB2A42DF3/"), std::string::npos);
    // 2^32 needs nine hex digits, one more than the data end's eight, so the path is refused.
    m_info.data_end = 4294967296ULL;
    EXPECT_FALSE(make_vod_path(m_cid, m_gcid, m_info, "a.wmv", path));
}

}  // namespace
}  // namespace tarn
