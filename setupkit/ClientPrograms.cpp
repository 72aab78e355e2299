/*
 * Checks the installed desktop client against a minimum version, waits for the client and the
 * publishing console to be closed before files are replaced, and finds the client's program
 * directory. Registry values come through RegistryKey, windows are matched by exact title through
 * a DesktopWindows connection opened afresh on each pass of a loop, and questions and failures go
 * through MessageBox. quit_vod and quit_console therefore loop until the desktop changes or the
 * user gives up, and show_error reports whatever last error the registry read or the code set just
 * before.
 */
#include "setupkit/ClientPrograms.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "setupkit/DesktopWindows.h"
#include "setupkit/MessageBox.h"
#include "setupkit/RegistryKey.h"

namespace tarn {
namespace {

constexpr const char* kClientKey = "SOFTWARE\\Brook Network\\BrookOem\\brook_backwnd";
constexpr const char* kFallbackKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
constexpr size_t kValueCapacity = 260;
constexpr int kMinimumVersion[4] = {5, 6, 2, 300};
constexpr int kErrorInvalidData = 13;  // a version text that is not four numbers

constexpr const char* kClientWindow = "Tarn5";
constexpr const char* kPlayerWindow = "Tarn VOD Player";
constexpr long kPlayerMessage = 1528;  // the player's own close message
constexpr const char* kConsoleWindows[] = {"TarnVela-超线程网格点播发布平台",
                                           "TarnVela-P2SP点播发布平台"};
// The pause after each close request, so that the console has time to go before the windows are
// searched again.
constexpr std::chrono::milliseconds kCloseGrace{100};

constexpr const char* kCaptionInstall = "安装";
constexpr const char* kCaptionRemove = "卸载";
constexpr const char* kClientMissingText =
    "当前系统还没安装Tarn，无法安装本升级插件包,"
    "请先安装最新版本的Tarn，Tarn版本要求在5.6.2.300或以上";
constexpr const char* kClientTooOldText =
    "您的Tarn版本太低，请先安装最新版本的Tarn，Tarn版本要求在5.6.2.300或以上";
constexpr const char* kClientRunningText =
    "我们检测到当前Tarn5还在运行，安装时Tarn5必需退出,请退出Tarn后点确定以便继续安装";
constexpr const char* kConsoleUpgradeText =
    "我们检测到当前TarnVela-超线程网格点播发布平台程序正在运行，升级时必需退出,"
    "请退出TarnVela-超线程网格点播发布平台程序，点确定以便继续升级";
constexpr const char* kConsoleUninstallText =
    "我们检测到当前TarnVela程序正在运行，卸载时必须退出,请退出后请按确定以便继续卸载";

constexpr const char* kSucceed = "succeed";
constexpr const char* kCancel = "cancel";

// Opens the key afresh on every call. False when the key is missing, or the value is missing or
// 260 bytes or longer, with the last error set by RegistryKey.
bool read_value(const char* key, const char* name, std::string& value) {
    RegistryKey registry;
    return registry.open_local_machine(key) && registry.read_value(name, kValueCapacity, value);
}

// Registry paths use '\\'. Converting them lets setup_path search for one separator with rfind and
// append "/Program".
std::string with_slashes(std::string path) {
    for (char& c : path) {
        if (c == '\\')
            c = '/';
    }
    return path;
}

// The first title in kConsoleWindows that has a top-level window wins; 0 when no such window is
// open.
DesktopWindows::WindowId find_console(DesktopWindows& desktop) {
    for (const char* title : kConsoleWindows) {
        DesktopWindows::WindowId window = desktop.find_top_level(title);
        if (window != 0)
            return window;
    }
    return 0;
}

}  // namespace

ClientPrograms::VersionCheck ClientPrograms::check_client_version() {
    std::string text;
    if (!read_value(kClientKey, "Version", text))
        return kClientMissing;
    int version[4] = {0, 0, 0, 0};
    if (std::sscanf(text.c_str(), "%d.%d.%d.%d", &version[0], &version[1], &version[2],
                    &version[3]) != 4) {
        set_last_error(kErrorInvalidData);
        return kClientMissing;
    }
    for (int i = 0; i < 4; ++i) {
        if (version[i] != kMinimumVersion[i])
            return version[i] < kMinimumVersion[i] ? kClientTooOld : kClientRecent;
    }
    return kClientRecent;
}

int ClientPrograms::quit_vod(std::string& result) {
    result.clear();
    switch (check_client_version()) {
        case kClientMissing:
            MessageBox::show_error(kClientMissingText, kCaptionInstall);
            return 1;
        case kClientTooOld:
            // The version read succeeded, so the box shows code 0 rather than an older error.
            set_last_error(0);
            MessageBox::show_error(kClientTooOldText, kCaptionInstall);
            return 1;
        case kClientRecent:
            break;
    }
    for (;;) {
        {
            DesktopWindows desktop;
            if (desktop.find_top_level(kClientWindow) == 0) {
                // The player windows are messaged whether or not any exist; the count sent is not
                // checked. flush makes sure the messages reach the display before the connection
                // closes.
                desktop.send_to_titled(kPlayerWindow, kPlayerMessage, 0, 0);
                desktop.flush();
                result = kSucceed;
                return 0;
            }
        }
        if (MessageBox::show(kClientRunningText, kCaptionInstall, MessageBoxButtons::OkCancel) ==
            MessageBoxAnswer::Cancel) {
            result = kCancel;
            return 1;
        }
    }
}

// Returns only 0, once no console window is found. Without a terminal, an OK-only box answers at
// once, so each pass becomes box, close request, flush, and a 100 ms sleep, until the console is
// gone.
int ClientPrograms::quit_console(bool uninstalling) {
    for (;;) {
        {
            DesktopWindows desktop;
            DesktopWindows::WindowId console = find_console(desktop);
            if (console == 0)
                return 0;
            // Cleared so the box shows code 0 and not a leftover error.
            set_last_error(0);
            if (uninstalling) {
                MessageBox::show_error(kConsoleUninstallText, kCaptionRemove);
            } else {
                MessageBox::show_error(kConsoleUpgradeText, kCaptionInstall);
            }
            // The console may have been closed while the box was up; a close request for a
            // window that is gone is absorbed.
            desktop.request_close(console);
            desktop.flush();
        }
        std::this_thread::sleep_for(kCloseGrace);
    }
}

bool ClientPrograms::setup_path(std::string& path) {
    std::string directory;
    std::string client;
    // "Path" names the client program, and its directory is what comes before the last slash:
    // "C:\\Client\\client.exe" gives "C:/Client/Program". A Path with no slash gives "/Program".
    // The Program Files value is used only when Path cannot be read.
    if (read_value(kClientKey, "Path", client)) {
        client = with_slashes(client);
        size_t slash = client.rfind('/');
        directory = slash == std::string::npos ? std::string() : client.substr(0, slash);
    } else if (read_value(kFallbackKey, "ProgramFilesDir", directory)) {
        directory = with_slashes(directory);
    } else {
        return false;
    }
    path = directory + "/Program";
    return true;
}

}  // namespace tarn
