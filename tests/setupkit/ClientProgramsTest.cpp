// The desktop client checks that need no display: the client's version and its program
// directory, both read from the registry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "SetupKitTestSupport.h"

namespace tarn {
namespace {

using test::SetupKitLibrary;

// Every case writes the client's values under this key; the lookup ignores case in key and value
// names, as RegistryKeyTest shows.
constexpr const char* kClientKey = "SOFTWARE/Brook Network/BrookOem/brook_backwnd";
// GetSetupPath reads ProgramFilesDir here when the client key is missing or has no Path value.
constexpr const char* kFallbackKey = "SOFTWARE/Microsoft/Windows/CurrentVersion";
// The error number tells a missing key or value (2) from a version that is not four numbers.
constexpr const char* kMissingText =
    "安装: 当前系统还没安装Tarn，无法安装本升级插件包,请先安装最新版本的Tarn，"
    "Tarn版本要求在5.6.2.300或以上错误码: 2\n";
// Same prompt as kMissingText except for error number 13, given when Version exists but is not
// four numbers.
constexpr const char* kUnreadableText =
    "安装: 当前系统还没安装Tarn，无法安装本升级插件包,请先安装最新版本的Tarn，"
    "Tarn版本要求在5.6.2.300或以上错误码: 13\n";
// Error number 0: the version was read but is below 5.6.2.300.
constexpr const char* kTooOldText =
    "安装: 您的Tarn版本太低，请先安装最新版本的Tarn，Tarn版本要求在5.6.2.300或以上错误码: 0\n";

// One QuitVod case: the registry content, the expected return value, the expected result buffer
// and the exact standard-error text.
struct VersionCase {
    const char* label;
    const char* registry;  // content of the client key; null: no key at all
    int32_t result;
    const char* text;
    const char* message;
};

// Makes gtest print only the label for a failing parameter instead of dumping the struct's bytes.
void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << c.label;
}

// SetupKitTest supplies write_registry and take_stderr; the parameter chooses the case.
class ClientVersionTest : public test::SetupKitTest,
                          public ::testing::WithParamInterface<VersionCase> {};

// With no display there is no client window to wait for, so a recent enough client passes.
TEST_P(ClientVersionTest, QuitVodChecksTheClientVersionFirst) {
    const VersionCase& c = GetParam();
    if (c.registry != nullptr)
        write_registry(kClientKey, c.registry);
    // The buffer is filled with 'x' so that a case expecting "" proves QuitVod wrote an empty
    // string rather than leaving the buffer alone.
    char result[16];
    std::memset(result, 'x', sizeof result);
    result[sizeof result - 1] = '\0';
    // QuitVod returns 0 and writes "succeed" when the version passes, 1 and an empty string when
    // it fails.
    EXPECT_EQ(c.result, SetupKitLibrary::get().buffer_fn("QuitVod")(result));
    EXPECT_STREQ(c.text, result);
    // The whole standard-error text must match, so a passing check may print nothing.
    EXPECT_EQ(c.message, take_stderr());
}

// FieldsCompareAsNumbers passes because 10 > 2 as numbers, though "10" sorts before "2" as text.
INSTANTIATE_TEST_SUITE_P(
    Versions, ClientVersionTest,
    ::testing::Values(VersionCase{"Minimum", "Version=5.6.2.300\n", 0, "succeed", ""},
                      VersionCase{"MajorAbove", "Version=6.0.0.0\n", 0, "succeed", ""},
                      VersionCase{"RevisionBelow", "Version=5.6.2.299\n", 1, "", kTooOldText},
                      VersionCase{"MinorBelow", "Version=5.5.9.999\n", 1, "", kTooOldText},
                      VersionCase{"FieldsCompareAsNumbers", "Version=5.6.10.0\n", 0, "succeed", ""},
                      VersionCase{"ValueNameInAnyCase", "version=5.6.2.300\n", 0, "succeed", ""},
                      VersionCase{"NoKey", nullptr, 1, "", kMissingText},
                      VersionCase{"NoValue", "Path=/opt/tarn/Tarn5\n", 1, "", kMissingText},
                      VersionCase{"ThreeFields", "Version=5.6.2\n", 1, "", kUnreadableText},
                      VersionCase{"NotANumber", "Version=five\n", 1, "", kUnreadableText}),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return info.param.label; });

struct SetupPathCase {
    const char* label;
    const char* client;    // content of the client key; null: no key
    const char* fallback;  // content of the fallback key; null: no key
    const char* path;      // expected buffer; "unchanged" leaves it as it was
};

void PrintTo(const SetupPathCase& c, std::ostream* os) {
    *os << c.label;
}

class SetupPathTest : public test::SetupKitTest,
                      public ::testing::WithParamInterface<SetupPathCase> {};

TEST_P(SetupPathTest, WritesTheClientsProgramDirectory) {
    const SetupPathCase& c = GetParam();
    if (c.client != nullptr)
        write_registry(kClientKey, c.client);
    if (c.fallback != nullptr)
        write_registry(kFallbackKey, c.fallback);
    // "unchanged" is copied in first so that cases where nothing is found can show the buffer was
    // not touched.
    char path[SETUPKIT_PATH_CAPACITY];
    std::strcpy(path, "unchanged");
    // GetSetupPath returns 0 even when it finds no directory, as NeitherKnown shows.
    EXPECT_EQ(0, SetupKitLibrary::get().buffer_fn("GetSetupPath")(path));
    EXPECT_STREQ(c.path, path);
    // The standard-error line echoes the final buffer, "unchanged" included.
    EXPECT_EQ(std::string("SetupHelper: GetSetupPath.\n") + c.path + "\n", take_stderr());
}

// 256 bytes of directory and "/Program" do not fit the 260 bytes of the buffer.
const std::string kTooLongFallback = "ProgramFilesDir=/" + std::string(255, 'a') + "\n";

// The client's Path loses its last component, which "Program" replaces: "/opt/tarn/client/Tarn5"
// gives "/opt/tarn/client/Program". The fallback gets "/Program" appended, and backslashes become
// slashes. A result that would not fit leaves the buffer as it was instead of cutting it short.
INSTANTIATE_TEST_SUITE_P(
    Sources, SetupPathTest,
    ::testing::Values(
        SetupPathCase{"FromClientPath", "Version=5.6.2.300\nPath=/opt/tarn/client/Tarn5\n",
                      "ProgramFilesDir=/opt/programs\n", "/opt/tarn/client/Program"},
        SetupPathCase{"BackslashesAreSeparators", "Path=C:\\Tarn\\Tarn5.exe\n", nullptr,
                      "C:/Tarn/Program"},
        SetupPathCase{"FallbackWithoutClientKey", nullptr, "ProgramFilesDir=/opt/programs\n",
                      "/opt/programs/Program"},
        SetupPathCase{"FallbackWithoutPathValue", "Version=5.6.2.300\n",
                      "ProgramFilesDir=/opt/programs\n", "/opt/programs/Program"},
        SetupPathCase{"NeitherKnown", "Version=5.6.2.300\n", nullptr, "unchanged"},
        SetupPathCase{"TooLongIsNotCut", nullptr, kTooLongFallback.c_str(), "unchanged"}),
    [](const ::testing::TestParamInfo<SetupPathCase>& info) { return info.param.label; });

class RegistryKeyTest : public test::SetupKitTest {};

TEST_F(RegistryKeyTest, KeyAndValueNamesCompareWithoutCase) {
    // The key is written all in lower case apart from its last part, and the value name in upper
    // case, yet both are still found.
    write_registry("software/brook network/brookoem/BROOK_BACKWND", "PATH=/opt/tarn/Tarn5\n");
    char path[SETUPKIT_PATH_CAPACITY] = "";
    EXPECT_EQ(0, SetupKitLibrary::get().buffer_fn("GetSetupPath")(path));
    EXPECT_STREQ("/opt/tarn/Program", path);
}

// This test has no fixture, so the library is checked directly for having loaded.
TEST(SetupKitExportsTest, OnlyTheTableIsExported) {
    const test::SetupKitLibrary& library = SetupKitLibrary::get();
    // Stops here with the loader's error text if the library could not be loaded, since every
    // symbol check after it would fail.
    ASSERT_TRUE(library.loaded()) << library.error();
    for (const char* name :
         {"install_distserver", "install_distupdateserver", "start_distserver",
          "start_distupdateserver", "stop_distserver", "un_stop_distserver",
          "stop_distupdateserver", "un_stop_distupdateserver", "unstall_distserver",
          "un_unstall_distserver", "unstall_distupdateserver", "un_unstall_distupdateserver",
          "QuitVod", "Quitdistm", "Quitdistmonitor", "GetSetupPath", "FinishSetup"}) {
        // Each of the listed exports must resolve by its plain C name.
        EXPECT_NE(nullptr, library.symbol(name)) << name;
    }
    // The platform and common code inside stays inside.
    EXPECT_EQ(nullptr, library.symbol("_ZN4tarn14ServiceManager4openEv"));
    // These internal C++ symbols must not resolve, so the library's platform and common code is
    // not exported.
    EXPECT_EQ(nullptr, library.symbol("_ZN4tarn12ConfigReader5parseERKNSt7__cxx1112basic_"
                                      "stringIcSt11char_traitsIcESaIcEEE"));
    // FinishSetup, called with no arguments, returns 0.
    EXPECT_EQ(0, test::call("FinishSetup"));
}

}  // namespace
}  // namespace tarn
