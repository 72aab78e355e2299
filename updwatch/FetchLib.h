#pragma once
// libfetchlib.so loaded at run time, as the update monitor uses it: only for the length of one
// query cycle, its exports looked up by name where they are called, so that a library missing
// one of them still serves the others and the caller can say which one is missing.
#include <string>

namespace tarn {

class FetchLib {
public:
    static constexpr const char* kFileName = "libfetchlib.so";

    FetchLib() = default;
    // Unloads the library (without calling its uninit: that is the caller's step).
    ~FetchLib();
    FetchLib(const FetchLib&) = delete;
    FetchLib& operator=(const FetchLib&) = delete;

    // Loads `directory`/libfetchlib.so, the copy installed beside the program, and otherwise
    // libfetchlib.so from the default library search path. False when neither loads; error()
    // then tells why. Once loaded, the code stays in the process until it ends (a later load
    // finds it again); a newer copy on disk is taken up when the service restarts, as the
    // installer makes it do.
    bool load(const std::string& directory);
    void unload();
    bool loaded() const { return m_handle != nullptr; }
    const std::string& error() const { return m_error; }
    // The file that was loaded.
    const std::string& path() const { return m_path; }

    // The export `name` as a pointer of the function type Fn (one of the Fetch*Fn types of
    // fetchlib/fetchlib.h), or null when the library lacks it.
    template <typename Fn>
    Fn find(const char* name) const {
        return reinterpret_cast<Fn>(symbol(name));
    }

private:
    void* symbol(const char* name) const;

    void* m_handle = nullptr;
    std::string m_path;
    std::string m_error;
};

}  // namespace tarn
