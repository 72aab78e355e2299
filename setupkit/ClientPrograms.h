#pragma once
// The desktop programs of the product family that an installer deals with: the desktop client
// this system plugs into (its version, its installation directory, its player windows) and the
// publishing console, both of which must be closed before their files are replaced.
#include <string>

namespace tarn {

class ClientPrograms {
public:
    enum VersionCheck { kClientMissing = 0, kClientTooOld = 1, kClientRecent = 2 };

    // The client's "Version" value against the lowest version this system works with.
    static VersionCheck check_client_version();

    // 0 with "succeed" in `result` once the client is not running and its player windows have
    // been told to close; 1 with "cancel" (the user gave up) or "" (no suitable client).
    static int quit_vod(std::string& result);

    // Asks the user to close the publishing console until no console window is left. Upgrading
    // sends every window found a close request after the message; uninstalling does so when the
    // user confirms.
    static int quit_console(bool uninstalling);

    // The client's program directory: beside the client program named by its "Path" value, or
    // below the Program Files directory. False when neither is known.
    static bool setup_path(std::string& path);
};

}  // namespace tarn
