#pragma once
// The message boxes of the installer library. A box is modal: it blocks the calling installer
// thread until it has an answer. When standard input is a terminal the box is written to the
// terminal and answered there; otherwise its text goes to standard error and the answer comes
// from $TARN_MSGBOX_ANSWER ("ok" or "cancel"; without it a box that offers Cancel is cancelled),
// so that an unattended installer never waits for a user who is not there.
#include <string>

namespace tarn {

enum class MessageBoxButtons { Ok, OkCancel };
enum class MessageBoxAnswer { Ok, Cancel };

constexpr const char* kMessageBoxAnswerEnv = "TARN_MSGBOX_ANSWER";

class MessageBox {
public:
    static MessageBoxAnswer show(const std::string& text, const std::string& caption,
                                 MessageBoxButtons buttons);
    // Every failure goes through here: the thread's last error, as "错误码: %d", follows the
    // text, and the box has an OK button only.
    static void show_error(const std::string& text, const std::string& caption);
};

// The error number of the last operation on this thread, read by MessageBox::show_error. It
// holds the service manager's error numbers (1056, 1060, 1073, ...) or an errno value.
void set_last_error(int error);
int last_error();

}  // namespace tarn
