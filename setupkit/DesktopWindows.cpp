/*
 * Holds one Xlib connection per object. The constructor opens $DISPLAY, installs an error handler
 * that swallows errors and interns the atoms; the destructor syncs, puts the old handler back and
 * disconnects. Top-level windows are the root window's children, each mapped to the window below
 * it that carries WM_STATE. Titles come from _NET_WM_NAME or WM_NAME. Messages and close requests
 * are ClientMessage events that Xlib buffers until a sync. Every public call does nothing, or
 * finds nothing, when no display was opened.
 */
#include "setupkit/DesktopWindows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <deque>

namespace tarn {
namespace {

// Longest title read, in 32-bit units; far beyond any title compared here.
constexpr long kTitleUnits = 1024;

// Returning 0 lets Xlib carry on. Callers rely on each call's return value instead, such as
// XQueryTree's 0 for a window that is gone.
int ignore_x_error(Display*, XErrorEvent*) {
    return 0;
}

}  // namespace

DesktopWindows::DesktopWindows() {
    const char* name = std::getenv("DISPLAY");
    // With DISPLAY unset, empty or unreachable, m_display stays null and every atom stays 0.
    if (name == nullptr || *name == '\0')
        return;
    m_display = XOpenDisplay(name);
    if (m_display == nullptr)
        return;
    // Any window may be destroyed between being listed and being looked at; the default
    // handler would end the installer for that.
    m_saved_error_handler = reinterpret_cast<void (*)()>(XSetErrorHandler(ignore_x_error));
    m_net_wm_name = XInternAtom(m_display, "_NET_WM_NAME", False);
    m_utf8_string = XInternAtom(m_display, "UTF8_STRING", False);
    // True asks only for an existing atom. With no window manager having created WM_STATE it is
    // None, and client_window treats each top-level window as its own application window.
    m_wm_state = XInternAtom(m_display, "WM_STATE", True);
    m_wm_protocols = XInternAtom(m_display, "WM_PROTOCOLS", False);
    m_wm_delete_window = XInternAtom(m_display, "WM_DELETE_WINDOW", False);
    m_window_message = XInternAtom(m_display, "TARN_WINDOW_MESSAGE", False);
}

DesktopWindows::~DesktopWindows() {
    if (m_display == nullptr)
        return;
    // Sync while the absorbing handler is still installed, so errors from requests still pending
    // go to it and not to the restored one.
    XSync(m_display, False);
    XSetErrorHandler(reinterpret_cast<XErrorHandler>(m_saved_error_handler));
    XCloseDisplay(m_display);
}

void DesktopWindows::flush() {
    if (m_display != nullptr)
        XSync(m_display, False);
}

std::vector<DesktopWindows::WindowId> DesktopWindows::children_of(WindowId window) {
    std::vector<WindowId> result;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // A failed query, for example on a window that has vanished, gives an empty list. The array is
    // Xlib's own and must go back through XFree.
    if (XQueryTree(m_display, window, &root, &parent, &children, &count) != 0 &&
        children != nullptr) {
        result.assign(children, children + count);
    }
    if (children != nullptr)
        XFree(children);
    return result;
}

bool DesktopWindows::has_property(WindowId window, unsigned long atom) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // Asks for zero units: the returned type alone shows whether the property exists, without
    // fetching its data.
    int rc = XGetWindowProperty(m_display, window, atom, 0, 0, False, AnyPropertyType, &type,
                                &format, &items, &after, &data);
    if (data != nullptr)
        XFree(data);
    return rc == Success && type != None;
}

DesktopWindows::WindowId DesktopWindows::client_window(WindowId window) {
    if (m_wm_state == None || has_property(window, m_wm_state))
        return window;
    // Breadth-first, so the shallowest window carrying WM_STATE wins, with siblings taken in
    // XQueryTree's order. A frame with none below it is returned as it is.
    std::deque<WindowId> below;
    for (WindowId child : children_of(window))
        below.push_back(child);
    while (!below.empty()) {
        WindowId candidate = below.front();
        below.pop_front();
        if (has_property(candidate, m_wm_state))
            return candidate;
        for (WindowId child : children_of(candidate))
            below.push_back(child);
    }
    return window;
}

std::vector<DesktopWindows::WindowId> DesktopWindows::top_level_windows() {
    std::vector<WindowId> result;
    if (m_display == nullptr)
        return result;
    for (WindowId window : children_of(DefaultRootWindow(m_display)))
        result.push_back(client_window(window));
    return result;
}

std::string DesktopWindows::title_of(WindowId window) {
    std::string title;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // Accepts _NET_WM_NAME only as 8-bit UTF8_STRING, up to kTitleUnits 32-bit units (4096 bytes).
    if (XGetWindowProperty(m_display, window, m_net_wm_name, 0, kTitleUnits, False, m_utf8_string,
                           &type, &format, &items, &after, &data) == Success &&
        type == m_utf8_string && format == 8 && data != nullptr) {
        title.assign(reinterpret_cast<const char*>(data), items);
    }
    if (data != nullptr)
        XFree(data);
    if (!title.empty())
        return title;

    XTextProperty text{};
    if (XGetWMName(m_display, window, &text) == 0 || text.value == nullptr)
        return title;
    if (text.encoding == m_utf8_string || (text.encoding == XA_STRING && text.format == 8)) {
        // A Latin-1 title can only equal a title looked for when it is ASCII, where the two
        // encodings agree.
        title.assign(reinterpret_cast<const char*>(text.value), text.nitems);
    } else {
        char** list = nullptr;
        int count = 0;
        // A positive result counts characters that could not be converted, yet a list is still
        // returned, hence >= Success. Only the first string is used.
        if (Xutf8TextPropertyToTextList(m_display, &text, &list, &count) >= Success &&
            list != nullptr && count > 0 && list[0] != nullptr) {
            title = list[0];
        }
        if (list != nullptr)
            XFreeStringList(list);
    }
    XFree(text.value);
    return title;
}

DesktopWindows::WindowId DesktopWindows::find_top_level(const std::string& title) {
    for (WindowId window : top_level_windows()) {
        // The id returned is the application window found by client_window, not the frame around
        // it.
        if (title_of(window) == title)
            return window;
    }
    return 0;
}

bool DesktopWindows::send_client_message(WindowId window, unsigned long type, const long data[3]) {
    // Value-initialised, so data.l[3] and data.l[4] are zero. A true result means only that Xlib
    // accepted the event, not that it was delivered.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    for (int i = 0; i < 3; ++i)
        event.xclient.data.l[i] = data[i];
    // With no event mask the event goes to the client that created the window.
    return XSendEvent(m_display, window, False, NoEventMask, &event) != 0;
}

int DesktopWindows::send_to_titled_below(WindowId window, const std::string& title, long data[3]) {
    std::string own = title_of(window);
    if (own == title)
        return send_client_message(window, m_window_message, data) ? 1 : 0;
    // A window with an empty title ends the descent: its children are never visited.
    if (own.empty())
        return 0;
    int sent = 0;
    for (WindowId child : children_of(window))
        sent += send_to_titled_below(child, title, data);
    return sent;
}

int DesktopWindows::send_to_titled(const std::string& title, long message, long wparam,
                                   long lparam) {
    long data[3] = {message, wparam, lparam};
    int sent = 0;
    for (WindowId window : top_level_windows())
        sent += send_to_titled_below(window, title, data);
    return sent;
}

bool DesktopWindows::request_close(WindowId window) {
    if (m_display == nullptr || window == 0)
        return false;
    // In the WM_PROTOCOLS convention, data.l[0] is the protocol atom and data.l[1] a timestamp.
    const long data[3] = {static_cast<long>(m_wm_delete_window), CurrentTime, 0};
    return send_client_message(window, m_wm_protocols, data);
}

}  // namespace tarn
