#pragma once
// The installer library loaded the way an installer loads it (dlopen by path, exports looked up
// by name), and the surroundings its calls need: a manager state directory and a registry of
// their own, standard input that is not a terminal (so every message box is answered from the
// environment) and standard error captured, where the message boxes go.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "setupkit/setupkit.h"
#include "support/TempDir.h"

namespace tarn::test {

class SetupKitLibrary {
public:
    static SetupKitLibrary& get() {
        static SetupKitLibrary library;
        return library;
    }

    bool loaded() const { return m_handle != nullptr; }
    const std::string& error() const { return m_error; }
    void* symbol(const char* name) const {
        return m_handle != nullptr ? ::dlsym(m_handle, name) : nullptr;
    }
    SetupKitVoidFn void_fn(const char* name) const {
        return reinterpret_cast<SetupKitVoidFn>(symbol(name));
    }
    SetupKitPathFn path_fn(const char* name) const {
        return reinterpret_cast<SetupKitPathFn>(symbol(name));
    }
    SetupKitBufferFn buffer_fn(const char* name) const {
        return reinterpret_cast<SetupKitBufferFn>(symbol(name));
    }

private:
    SetupKitLibrary() {
        m_handle = ::dlopen(SETUPKIT_PATH, RTLD_NOW | RTLD_LOCAL);
        if (m_handle == nullptr)
            m_error = ::dlerror();
    }

    void* m_handle = nullptr;
    std::string m_error;
};

// Calls an export with no arguments by name.
inline int32_t call(const char* name) {
    SetupKitVoidFn fn = SetupKitLibrary::get().void_fn(name);
    EXPECT_NE(nullptr, fn) << name;
    return fn != nullptr ? fn() : INT32_MIN;
}

// Sends standard error (file descriptor 2) to a file while the object lives.
class StderrCapture {
public:
    explicit StderrCapture(const std::string& path) : m_path(path) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() {
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
    }
    std::string text() const {
        std::ifstream in(m_path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Forgets what was captured so far.
    void clear() const { EXPECT_EQ(0, ::ftruncate(STDERR_FILENO, 0)); }

private:
    std::string m_path;
    int m_saved = -1;
};

// Sets (or, with no value, removes) environment variables and puts the old values back.
class ScopedEnv {
public:
    ~ScopedEnv() {
        for (const auto& [name, value] : m_saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const std::optional<std::string>& value) {
        if (m_saved.count(name) == 0) {
            const char* old = std::getenv(name.c_str());
            m_saved[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }

private:
    std::map<std::string, std::optional<std::string>> m_saved;
};

// Base of the library's tests: its own manager directory and registry, no display, no answer
// for the message boxes unless a test gives one, standard input on /dev/null and standard error
// captured.
class SetupKitTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SetupKitLibrary::get().loaded()) << SetupKitLibrary::get().error();
        m_scm_dir = m_dir.path() + "/scm";
        m_registry_dir = m_dir.path() + "/registry";
        m_env.set("TARN_SCM_DIR", m_scm_dir);
        m_env.set("TARN_REGISTRY_DIR", m_registry_dir);
        m_env.set("DISPLAY", std::nullopt);
        m_env.set("TARN_MSGBOX_ANSWER", std::nullopt);
        m_saved_stdin = ::dup(STDIN_FILENO);
        const int null_fd = ::open("/dev/null", O_RDONLY);
        ::dup2(null_fd, STDIN_FILENO);
        ::close(null_fd);
        m_stderr.emplace(m_dir.path() + "/stderr.txt");
    }
    void TearDown() override {
        m_stderr.reset();
        if (m_saved_stdin >= 0) {
            ::dup2(m_saved_stdin, STDIN_FILENO);
            ::close(m_saved_stdin);
        }
    }

    // What the library wrote to standard error since the last call, and forgets it.
    std::string take_stderr() {
        std::string text = m_stderr->text();
        m_stderr->clear();
        return text;
    }

    // Writes a registry key file: `key` is the path below HKEY_LOCAL_MACHINE.
    void write_registry(const std::string& key, const std::string& content) {
        std::string path = "registry/HKLM/" + key + ".conf";
        for (char& c : path) {
            if (c == '\\')
                c = '/';
        }
        m_dir.write(path, content);
    }

    TempDir m_dir;
    ScopedEnv m_env;
    std::string m_scm_dir;
    std::string m_registry_dir;
    int m_saved_stdin = -1;
    std::optional<StderrCapture> m_stderr;
};

}  // namespace tarn::test
