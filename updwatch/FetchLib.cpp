#include "updwatch/FetchLib.h"

#include <dlfcn.h>

namespace tarn {

FetchLib::~FetchLib() {
    unload();
}

bool FetchLib::load(const std::string& directory) {
    unload();
    m_error.clear();
    for (const std::string& candidate :
         {directory.empty() ? std::string() : directory + "/" + kFileName,
          std::string(kFileName)}) {
        if (candidate.empty())
            continue;
        // The code stays mapped after dlclose: the libraries below it (the transfer library and
        // what it loads) leave memory behind at every unload, which would add up over months of
        // hourly cycles. The library's own state still ends with its uninit.
        m_handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (m_handle != nullptr) {
            m_path = candidate;
            return true;
        }
        const char* why = ::dlerror();
        if (!m_error.empty())
            m_error += "; ";
        m_error += why != nullptr ? why : candidate;
    }
    return false;
}

void FetchLib::unload() {
    if (m_handle != nullptr)
        ::dlclose(m_handle);
    m_handle = nullptr;
    m_path.clear();
}

void* FetchLib::symbol(const char* name) const {
    return m_handle != nullptr ? ::dlsym(m_handle, name) : nullptr;
}

}  // namespace tarn
