#pragma once
// The top-level windows of the desktop: the X display named by $DISPLAY. With no display (or
// one that cannot be reached) there are no windows. Titles are _NET_WM_NAME, or WM_NAME where
// a window has none, as UTF-8.
//
// Top-level windows are the application windows, whether they sit directly below the root
// window or inside a frame that a window manager has put around them.
//
// A window message is an X ClientMessage whose type is the atom TARN_WINDOW_MESSAGE, format 32,
// data.l = { message, wparam, lparam }. A close request is the WM_DELETE_WINDOW message of the
// WM_PROTOCOLS protocol.
#include <string>
#include <vector>

struct _XDisplay;

namespace tarn {

class DesktopWindows {
public:
    using WindowId = unsigned long;

    // Connects to the display. X errors caused by windows that vanish while they are looked at
    // are absorbed while the object lives.
    DesktopWindows();
    ~DesktopWindows();
    DesktopWindows(const DesktopWindows&) = delete;
    DesktopWindows& operator=(const DesktopWindows&) = delete;

    bool connected() const { return m_display != nullptr; }

    // The first top-level window with exactly that title; 0 when there is none.
    WindowId find_top_level(const std::string& title);

    // Sends the message to every window titled `title`: top-level windows and, below every
    // window whose title is not empty, their child windows, recursively. The children of a
    // window that matched are not visited. Returns how many windows were sent the message.
    int send_to_titled(const std::string& title, long message, long wparam, long lparam);

    bool request_close(WindowId window);

    // Makes sure that everything sent so far has reached the display.
    void flush();

private:
    std::vector<WindowId> top_level_windows();
    std::vector<WindowId> children_of(WindowId window);
    // The application window of a top-level window: the window itself when it carries
    // WM_STATE or nothing below it does, else the first window below it that does.
    WindowId client_window(WindowId window);
    std::string title_of(WindowId window);
    bool has_property(WindowId window, unsigned long atom);
    int send_to_titled_below(WindowId window, const std::string& title, long data[3]);
    bool send_client_message(WindowId window, unsigned long type, const long data[3]);

    _XDisplay* m_display = nullptr;
    // The handler that was installed before this object's, restored when it goes.
    void (*m_saved_error_handler)() = nullptr;
    // Atoms of this connection.
    unsigned long m_net_wm_name = 0;
    unsigned long m_utf8_string = 0;
    unsigned long m_wm_state = 0;  // 0 while no window manager has ever set one
    unsigned long m_wm_protocols = 0;
    unsigned long m_wm_delete_window = 0;
    unsigned long m_window_message = 0;
};

}  // namespace tarn
