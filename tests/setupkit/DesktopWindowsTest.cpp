// The desktop exports against real X windows on a virtual X server started for these tests:
// the client check of QuitVod, the message to player windows and closing the publishing
// console. Where no X server can start the tests say so and skip.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SetupKitTestSupport.h"
#include "support/XvfbServer.h"

// Last: Xlib defines macros (None, Bool, Status...) that other headers do not expect.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tarn {
namespace {

using test::call;
using test::SetupKitLibrary;

constexpr const char* kClientKey = "SOFTWARE/Brook Network/BrookOem/brook_backwnd";
constexpr const char* kConsoleTitle = "TarnVela-超线程网格点播发布平台";
constexpr const char* kOldConsoleTitle = "TarnVela-P2SP点播发布平台";
constexpr const char* kClientRunningPrompt =
    "安装: 我们检测到当前Tarn5还在运行，安装时Tarn5必需退出,请退出Tarn后点确定以便继续安装\n";
constexpr const char* kUpgradeText =
    "安装: 我们检测到当前TarnVela-超线程网格点播发布平台程序正在运行，升级时必需退出,"
    "请退出TarnVela-超线程网格点播发布平台程序，点确定以便继续升级错误码: 0\n";
constexpr const char* kUninstallText =
    "卸载: 我们检测到当前TarnVela程序正在运行，卸载时必须退出,请退出后请按确定以便继续卸载"
    "错误码: 0\n";
const auto kDeadline = std::chrono::seconds(30);

class DesktopTest : public test::SetupKitTest {
protected:
    static void SetUpTestSuite() {
        s_server = std::make_unique<test::XvfbServer>();
        if (!s_server->start(s_why))
            s_server.reset();
    }
    static void TearDownTestSuite() { s_server.reset(); }

    void SetUp() override {
        SetupKitTest::SetUp();
        if (HasFatalFailure())
            return;
        if (!s_server)
            GTEST_SKIP() << "no X server for the window tests: " << s_why;
        m_env.set("DISPLAY", s_server->display());
        m_x = XOpenDisplay(s_server->display().c_str());
        ASSERT_NE(nullptr, m_x) << s_server->display();
        m_net_wm_name = XInternAtom(m_x, "_NET_WM_NAME", False);
        m_utf8 = XInternAtom(m_x, "UTF8_STRING", False);
        m_wm_protocols = XInternAtom(m_x, "WM_PROTOCOLS", False);
        m_wm_delete = XInternAtom(m_x, "WM_DELETE_WINDOW", False);
        m_window_message = XInternAtom(m_x, SETUPKIT_WINDOW_MESSAGE_ATOM, False);
        write_registry(kClientKey, "Version=5.6.2.300\n");
    }
    void TearDown() override {
        if (m_x != nullptr) {
            for (Window w : m_windows)
                XDestroyWindow(m_x, w);
            XSync(m_x, False);
            XCloseDisplay(m_x);
        }
        SetupKitTest::TearDown();
    }

    // A window below `parent` (the root window when 0) titled through _NET_WM_NAME, or through
    // WM_NAME alone. An empty title sets neither.
    Window make_window(const std::string& title, Window parent = 0, bool net_wm_name = true) {
        Window w = XCreateSimpleWindow(m_x, parent != 0 ? parent : DefaultRootWindow(m_x), 0, 0, 10,
                                       10, 0, 0, 0);
        if (!title.empty() && net_wm_name) {
            XChangeProperty(m_x, w, m_net_wm_name, m_utf8, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(title.data()),
                            static_cast<int>(title.size()));
        } else if (!title.empty()) {
            XStoreName(m_x, w, title.c_str());
        }
        XSetWMProtocols(m_x, w, &m_wm_delete, 1);
        XSync(m_x, False);
        if (parent == 0)
            m_windows.push_back(w);  // the others go with their top-level window
        return w;
    }
    // What a window manager sets on the application window it manages.
    void set_wm_state(Window w) {
        Atom wm_state = XInternAtom(m_x, "WM_STATE", False);
        long state[2] = {1, 0};  // NormalState, no icon
        XChangeProperty(m_x, w, wm_state, wm_state, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(state), 2);
        XSync(m_x, False);
    }
    void destroy(Window w) {
        XDestroyWindow(m_x, w);
        XSync(m_x, False);
        m_windows.erase(std::remove(m_windows.begin(), m_windows.end(), w), m_windows.end());
    }
    // The client messages that have reached this connection so far.
    std::vector<XClientMessageEvent> client_messages() {
        XSync(m_x, False);
        std::vector<XClientMessageEvent> messages;
        while (XPending(m_x) > 0) {
            XEvent event;
            XNextEvent(m_x, &event);
            if (event.type == ClientMessage)
                messages.push_back(event.xclient);
        }
        return messages;
    }
    // Waits for the next client message; false at the deadline.
    bool next_client_message(XClientMessageEvent& message,
                             std::chrono::steady_clock::time_point end) {
        for (;;) {
            while (XPending(m_x) > 0) {
                XEvent event;
                XNextEvent(m_x, &event);
                if (event.type == ClientMessage) {
                    message = event.xclient;
                    return true;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{ConnectionNumber(m_x), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        }
    }

    static std::unique_ptr<test::XvfbServer> s_server;
    static std::string s_why;

    Display* m_x = nullptr;
    std::vector<Window> m_windows;  // top-level windows made by the test
    Atom m_net_wm_name = 0;
    Atom m_utf8 = 0;
    Atom m_wm_protocols = 0;
    Atom m_wm_delete = 0;
    Atom m_window_message = 0;
};

std::unique_ptr<test::XvfbServer> DesktopTest::s_server;
std::string DesktopTest::s_why;

TEST_F(DesktopTest, QuitVodCancelledWhileTheClientRuns) {
    make_window("Tarn5");
    make_window("Tarn VOD Player");
    // Cancel is what an unattended box answers unless told otherwise.
    for (const char* answer : {static_cast<const char*>(nullptr), "cancel", "CANCEL"}) {
        m_env.set("TARN_MSGBOX_ANSWER",
                  answer != nullptr ? std::optional<std::string>(answer) : std::nullopt);
        char result[8] = "xxxxxxx";
        EXPECT_EQ(1, SetupKitLibrary::get().buffer_fn("QuitVod")(result));
        EXPECT_STREQ("cancel", result);
        EXPECT_EQ(kClientRunningPrompt, take_stderr());
    }
    EXPECT_TRUE(client_messages().empty()) << "no player is told to close while the client runs";
}

// The user closes the client and presses OK: the check is made again and passes.
TEST_F(DesktopTest, QuitVodGoesOnOnceTheClientIsClosed) {
    const Window client = make_window("Tarn5");
    m_env.set("TARN_MSGBOX_ANSWER", "ok");
    std::thread user([&] {
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        while (m_stderr->text().find(kClientRunningPrompt) == std::string::npos &&
               std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        destroy(client);  // at the deadline too, so that a failing test still ends
    });
    char result[8] = "";
    const int32_t rc = SetupKitLibrary::get().buffer_fn("QuitVod")(result);
    user.join();
    EXPECT_EQ(0, rc);
    EXPECT_STREQ("succeed", result);
    EXPECT_EQ(0u, take_stderr().find(kClientRunningPrompt));
}

TEST_F(DesktopTest, PlayerWindowsReceiveTheMessage) {
    const Window player = make_window("Tarn VOD Player");
    const Window inside_player = make_window("Tarn VOD Player", player);
    const Window browser = make_window("Browser");
    const Window nested_player = make_window("Tarn VOD Player", make_window("Panel", browser));
    const Window untitled = make_window("");
    make_window("Tarn VOD Player", untitled);
    make_window("Tarn VOD Player 2");
    const Window old_style = make_window("Tarn VOD Player", 0, false);

    char result[8] = "";
    EXPECT_EQ(0, SetupKitLibrary::get().buffer_fn("QuitVod")(result));
    EXPECT_STREQ("succeed", result);
    EXPECT_EQ("", take_stderr());

    std::set<Window> told;
    for (const XClientMessageEvent& m : client_messages()) {
        EXPECT_EQ(m_window_message, m.message_type);
        EXPECT_EQ(32, m.format);
        EXPECT_EQ(SETUPKIT_PLAYER_MESSAGE, m.data.l[0]);
        EXPECT_EQ(0, m.data.l[1]);
        EXPECT_EQ(0, m.data.l[2]);
        EXPECT_TRUE(told.insert(m.window).second) << "told twice: " << m.window;
    }
    // Below a player and below an untitled window nobody is looked for.
    EXPECT_EQ((std::set<Window>{player, nested_player, old_style}), told);
    EXPECT_EQ(0u, told.count(inside_player));
}

struct ConsoleCase {
    const char* label;
    const char* function;
    const char* title;
    bool framed;  // inside a frame, as a window manager puts it
    const char* message;
};

void PrintTo(const ConsoleCase& c, std::ostream* os) {
    *os << c.label;
}

class ConsoleTest : public DesktopTest, public ::testing::WithParamInterface<ConsoleCase> {};

TEST_P(ConsoleTest, ClosesThePublishingConsole) {
    const ConsoleCase& c = GetParam();
    Window console = 0;
    if (c.framed) {
        const Window frame = make_window("");
        console = make_window(c.title, frame);
        set_wm_state(console);
    } else {
        console = make_window(c.title);
    }
    make_window("Unrelated");

    // The console: it closes when asked to. At the deadline it goes anyway, so that a failing
    // test still ends.
    std::vector<XClientMessageEvent> requests;
    std::thread program([&] {
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        XClientMessageEvent message{};
        while (next_client_message(message, end)) {
            requests.push_back(message);
            if (message.window == console && message.message_type == m_wm_protocols &&
                static_cast<Atom>(message.data.l[0]) == m_wm_delete) {
                break;
            }
        }
        destroy(console);
    });
    const int32_t rc = call(c.function);
    program.join();

    EXPECT_EQ(0, rc);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(console, requests.front().window);
    EXPECT_EQ(m_wm_protocols, requests.front().message_type);
    EXPECT_EQ(32, requests.front().format);
    EXPECT_EQ(m_wm_delete, static_cast<Atom>(requests.front().data.l[0]));
    EXPECT_EQ(0u, take_stderr().find(c.message));
}

INSTANTIATE_TEST_SUITE_P(
    Consoles, ConsoleTest,
    ::testing::Values(
        ConsoleCase{"Upgrade", "Quitdistm", kConsoleTitle, false, kUpgradeText},
        ConsoleCase{"UpgradeOldConsole", "Quitdistm", kOldConsoleTitle, false, kUpgradeText},
        ConsoleCase{"UpgradeFramed", "Quitdistm", kConsoleTitle, true, kUpgradeText},
        ConsoleCase{"Uninstall", "Quitdistmonitor", kConsoleTitle, false, kUninstallText}),
    [](const ::testing::TestParamInfo<ConsoleCase>& info) { return info.param.label; });

class NoDesktopTest : public test::SetupKitTest {};

// No display, or one that cannot be reached: there are no windows to close.
TEST_F(NoDesktopTest, NothingToClose) {
    for (const char* display : {static_cast<const char*>(nullptr), ":65000"}) {
        m_env.set("DISPLAY",
                  display != nullptr ? std::optional<std::string>(display) : std::nullopt);
        EXPECT_EQ(0, call("Quitdistm"));
        EXPECT_EQ(0, call("Quitdistmonitor"));
        EXPECT_EQ("", take_stderr());
    }
}

}  // namespace
}  // namespace tarn
