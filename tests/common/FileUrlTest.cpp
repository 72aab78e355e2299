/*
 * Checks make_file_url, which builds a download link from a path, two 20-byte ids, a 64-bit
 * number, a machine id, a threshold, the main settings and the per-file dynamic settings. One test
 * pins every character of a worked URL; the other covers the fallbacks, a null id and an over-long
 * result.
 */
#include "common/FileUrl.h"

#include <gtest/gtest.h>

#include "support/TempDir.h"

using namespace tarn;

namespace {

// Fixed ids whose bytes give the 00..13 and A0..B3 runs seen inside the fid of the worked vector.
struct Ids {
    uint8_t cid[20];
    uint8_t gcid[20];
    Ids() {
        for (int i = 0; i < 20; ++i) {
            cid[i] = static_cast<uint8_t>(i);
            gcid[i] = static_cast<uint8_t>(0xA0 + i);
        }
    }
};

}  // namespace

// fid = Base64(00..13 | 89 67 45 23 01 00 00 00 | A0..B3);
// tid = MD5(69 FF FF FF | 89 67 45 23 | 5A 13 C4 7E 21 98 0B 6D), computed outside the project.
TEST(make_file_url, HandWorkedVector) {
    test::TempDir dir;
    DynamicConfiguration dyn(dir.write("conf/distfiles.conf", "distfiles.pub.file.type=0\n"));
    const std::string film = dir.path() + "/films/movie.rmvb";
    dir.write("films/movie.rmvb.conf", "distfiles.pub.file.type=3\n");
    ASSERT_TRUE(dyn.add(film, true));
    ConfigReader main_conf;
    main_conf.parse("distfiles.pub.domain.url=10.1.2.3:8080\n");
    Ids ids;

    // srcid=3 is the film's own distfiles.pub.file.type, read through dyn once the film has been
    // added; the domain comes from the main settings.
    EXPECT_EQ(make_file_url(film, ids.cid, 0x123456789ULL, ids.gcid, "M1234", 150, main_conf, dyn),
              "http://10.1.2.3:8080/movie.rmvb"
              "?fid=AAECAwQFBgcICQoLDA0ODxAREhOJZ0UjAQAAAKChoqOkpaanqKmqq6ytrq+wsbKz"
              "&mid=M1234&threshold=150&tid=FD9B4A200BAF857AB67149E0C072401C&srcid=3");
}

TEST(make_file_url, DefaultsAndBadInput) {
    test::TempDir dir;
    DynamicConfiguration dyn(dir.path() + "/conf/none.conf");
    ConfigReader main_conf;
    Ids ids;
    const std::string url = make_file_url("D:\\media\\a.avi", ids.cid, 0x123456789ULL, ids.gcid, "",
                                          150, main_conf, dyn);
    EXPECT_EQ(url.rfind("http://127.0.0.1/a.avi?fid=", 0), 0u) << url;
    EXPECT_EQ(url.substr(url.size() - 8), "&srcid=0");

    // A null cid gives an empty string instead of a URL.
    EXPECT_EQ(make_file_url("/x/a.avi", nullptr, 1, ids.gcid, "", 150, main_conf, dyn), "");
    // Cut like the fixed buffer it is written into.
    const std::string long_mid(2000, 'm');
    EXPECT_EQ(make_file_url("/x/a.avi", ids.cid, 1, ids.gcid, long_mid, 150, main_conf, dyn).size(),
              1023u);
}
