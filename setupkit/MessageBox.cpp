/*
 * Shows boxes as text on standard error and takes answers from the terminal or from
 * $TARN_MSGBOX_ANSWER. The last error is thread_local, so each installer thread reports only its
 * own codes in show_error.
 */
#include "setupkit/MessageBox.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tarn {
namespace {

thread_local int t_last_error = 0;

// Retries on EINTR and gives up silently on any other failure or a zero-length write. A closed
// stderr loses the box text, but the answer is still taken.
void write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

std::string lower_ascii(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

std::string trim(const std::string& s) {
    const char* blanks = " \t\r\n";
    size_t begin = s.find_first_not_of(blanks);
    if (begin == std::string::npos)
        return std::string();
    return s.substr(begin, s.find_last_not_of(blanks) - begin + 1);
}

// One line from standard input, read byte by byte so that nothing beyond it is taken from
// the installer's own input; false at the end of input.
bool read_line(std::string& line) {
    line.clear();
    char c = 0;
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        // At end of input, an unterminated last line still counts as a line; only an empty end
        // returns false.
        if (n <= 0)
            return !line.empty();
        if (c == '\n')
            return true;
        line.push_back(c);
    }
}

MessageBoxAnswer ask_terminal(MessageBoxButtons buttons) {
    // An OK-only box waits for any line, or end of input, and always answers Ok.
    if (buttons == MessageBoxButtons::Ok) {
        write_all(STDERR_FILENO, "[OK] ");
        std::string line;
        read_line(line);
        return MessageBoxAnswer::Ok;
    }
    for (;;) {
        write_all(STDERR_FILENO, "[OK/Cancel] ");
        std::string line;
        if (!read_line(line))
            return MessageBoxAnswer::Cancel;
        // " Cancel\r" trims and lowers to "cancel". Any unrecognised answer asks again, and only
        // end of input cancels without an answer.
        std::string answer = lower_ascii(trim(line));
        // Enter takes the default button, OK.
        if (answer.empty() || answer == "ok" || answer == "o")
            return MessageBoxAnswer::Ok;
        if (answer == "cancel" || answer == "c")
            return MessageBoxAnswer::Cancel;
    }
}

}  // namespace

void set_last_error(int error) {
    t_last_error = error;
}

int last_error() {
    return t_last_error;
}

MessageBoxAnswer MessageBox::show(const std::string& text, const std::string& caption,
                                  MessageBoxButtons buttons) {
    write_all(STDERR_FILENO, caption + ": " + text + "\n");
    if (::isatty(STDIN_FILENO))
        return ask_terminal(buttons);
    // Without a terminal, OK-only boxes never look at the variable. OkCancel answers Ok only for
    // "ok" after trimming and lowering, so " OK " is Ok, while "yes" or an unset variable cancels.
    if (buttons == MessageBoxButtons::Ok)
        return MessageBoxAnswer::Ok;
    const char* answer = std::getenv(kMessageBoxAnswerEnv);
    return answer != nullptr && lower_ascii(trim(answer)) == "ok" ? MessageBoxAnswer::Ok
                                                                  : MessageBoxAnswer::Cancel;
}

void MessageBox::show_error(const std::string& text, const std::string& caption) {
    // Read first: nothing done while building the box may change what is reported.
    const int error = last_error();
    char code[32];
    std::snprintf(code, sizeof code, "错误码: %d", error);
    // The code is appended straight after the text, with no separator.
    show(text + code, caption, MessageBoxButtons::Ok);
}

}  // namespace tarn
