#pragma once
// Publishing settings given per file, per directory and globally, changeable while running.
//
// Each registered settings file is a context linked to the context of the nearest enclosing
// directory that has a directory settings file; every chain ends at the root file. A look-up
// walks the chain from the most specific context and takes the first value that differs from
// the caller's default, so a value equal to the default counts as absent.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/ConfigReader.h"
#include "common/ScopedLock.h"

namespace tarn {

class DynamicConfiguration {
public:
    // Loads the root file. The directory settings file name defaults to the root file's name.
    explicit DynamicConfiguration(const std::string& root_path,
                                  const std::string& dir_conf_filename = std::string());
    DynamicConfiguration(const DynamicConfiguration&) = delete;
    DynamicConfiguration& operator=(const DynamicConfiguration&) = delete;

    // Registers the settings file of a seed file or directory ("<path>.conf"; the suffix is
    // added when missing). False when it is registered already.
    bool add(const std::string& path, bool use_parent_conf);
    // Reloads a registered settings file after it was changed on disk.
    void update(const std::string& path);
    // Reloads the root file and every registered settings file (one that appeared since it was
    // registered is read now; one that went keeps what it held). Returns one line per value
    // that changed: "<file>: <key>: '<old>' -> '<new>'".
    std::vector<std::string> reload_all();
    // Changes with every reload_all that changed a value, so that a reader that keeps a value
    // knows to look again. Any thread.
    uint64_t generation() const { return m_generation.load(std::memory_order_acquire); }

    // An empty path reads the root file directly.
    int32_t get_int(const std::string& path, const char* key, int32_t def) const;
    std::string get_string(const std::string& path, const char* key, const char* def) const;

    const std::string& dir_conf_filename() const { return m_dir_conf_filename; }

    // Backslashes taken as '/', ".conf" appended unless already there.
    static std::string normalize(const std::string& path);

private:
    struct Context {
        std::string path;
        std::unique_ptr<ConfigReader> reader;  // none while the file did not exist
        Context* parent = nullptr;             // not owned; null for the root
    };
    using ContextMap = std::map<std::string, std::unique_ptr<Context>>;

    static std::unique_ptr<Context> make_context(const std::string& path);
    void link_parents(Context& context);
    // Contexts stay mutable through a const object: their readers are reloaded under m_lock.
    Context* find(const std::string& normalized) const;
    // The first context in the chain whose value differs from the default, or null.
    template <typename Lookup>
    const Context* walk(const std::string& path, Lookup differs) const;

    mutable CriticalSection m_lock;  // guards both maps and every context's reader
    Context m_root;
    std::string m_dir_conf_filename;
    ContextMap m_file_contexts;
    ContextMap m_dir_contexts;
    std::atomic<uint64_t> m_generation{0};
};

}  // namespace tarn
