#pragma once
// Registry keys of the local machine, kept as key=value files under one directory
// ($TARN_REGISTRY_DIR, default /etc/tarn/registry): the key HKEY_LOCAL_MACHINE\A\B is the file
// HKLM/A/B.conf, one value per line as name=text. Key and value names compare without regard
// to ASCII case, as the registry's do.
#include <string>

#include "common/ConfigReader.h"

namespace tarn {

constexpr const char* kRegistryDirEnv = "TARN_REGISTRY_DIR";
constexpr const char* kRegistryDefaultDir = "/etc/tarn/registry";

class RegistryKey {
public:
    // $TARN_REGISTRY_DIR when set and not empty, else /etc/tarn/registry.
    static std::string default_dir();

    // `subkey` is a path below HKEY_LOCAL_MACHINE with '\\' between its parts. False (the
    // thread's last error set) when the key does not exist.
    bool open_local_machine(const std::string& subkey, const std::string& dir = default_dir());

    // A text value that fits, with its terminating zero, in `capacity` bytes. False (the
    // thread's last error set) when the value is missing or longer.
    bool read_value(const std::string& name, size_t capacity, std::string& value) const;

private:
    ConfigReader m_values;
};

}  // namespace tarn
