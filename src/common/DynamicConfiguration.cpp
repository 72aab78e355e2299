/*
 * Keeps per-path settings files in a tree. Each context holds a file's path, its reader when the
 * file loaded, and a pointer to the parent context it inherits from. add registers a path and,
 * when asked, links it upward to the nearest existing directory settings file or else to the root.
 * Look-ups walk from the requested context through its parents until one yields a value other than
 * the default. m_lock guards both maps and every reader; reload_all reads files outside the lock,
 * swaps the new readers in under it, and bumps m_generation when any value changed.
 */
#include "common/DynamicConfiguration.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/FileInfo.h"
#include "common/Logging.h"

TARN_CLASS_LOGGER(DynamicConfiguration)

namespace tarn {

namespace {

const std::string kSuffix = ".conf";

bool file_present(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// Directory part of a path without its trailing '/'; "/" for a top-level entry and the empty
// string for a relative name without a directory.
std::string directory_of(const std::string& path) {
    // Examples: "/a/b/c.conf" gives "/a/b", "/c.conf" gives "/", and "c.conf" gives the empty
    // string.
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

}  // namespace

DynamicConfiguration::DynamicConfiguration(const std::string& root_path,
                                           const std::string& dir_conf_filename) {
    std::string root = root_path;
    // Backslashes become '/', so directory_of and the base-name split below see only one
    // separator.
    std::replace(root.begin(), root.end(), '\\', '/');
    m_root.path = root;
    m_root.reader = std::make_unique<ConfigReader>();
    if (!m_root.reader->load(root)) {
        LOG4CPLUS_WARN(logger(), "failed to load root dynamic config file: " << root);
    }
    if (dir_conf_filename.empty()) {
        LOG4CPLUS_INFO(logger(), "root_conf_path=" << root);
        // Without a given name, the root's own base name is used: a root of "/etc/app/site.conf"
        // makes "site.conf" the directory settings file name.
        size_t slash = root.rfind('/');
        m_dir_conf_filename = slash == std::string::npos ? root : root.substr(slash + 1);
    } else {
        LOG4CPLUS_INFO(logger(),
                       "root_conf_path=" << root << ", conf_filename=" << dir_conf_filename);
        m_dir_conf_filename = dir_conf_filename;
    }
    if (m_dir_conf_filename.empty()) {
        LOG4CPLUS_WARN(logger(), "dir default config filename is empty!!");
    }
}

std::string DynamicConfiguration::normalize(const std::string& path) {
    std::string p = path;
    std::replace(p.begin(), p.end(), '\\', '/');
    // Example: "a\b" becomes "a/b.conf", while "x.conf" is kept as it is.
    if (p.size() < kSuffix.size() ||
        p.compare(p.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
        p += kSuffix;
    }
    return p;
}

std::unique_ptr<DynamicConfiguration::Context> DynamicConfiguration::make_context(
    const std::string& path) {
    auto context = std::make_unique<Context>();
    context->path = path;
    // A context is made even for a missing file, with no reader. Look-ups then pass through it to
    // its parent, and update can load the file later.
    if (!file_present(path)) {
        LOG4CPLUS_DEBUG(logger(), "config file '" << path << "' not exists!");
        return context;
    }
    auto reader = std::make_unique<ConfigReader>();
    if (reader->load(path)) {
        context->reader = std::move(reader);
    } else if (!reader->refused()) {
        LOG4CPLUS_WARN(logger(), "failed to load config file: " << path);
    }
    return context;
}

DynamicConfiguration::Context* DynamicConfiguration::find(const std::string& normalized) const {
    // File contexts are searched before directory contexts.
    auto it = m_file_contexts.find(normalized);
    if (it != m_file_contexts.end())
        return it->second.get();
    it = m_dir_contexts.find(normalized);
    if (it != m_dir_contexts.end())
        return it->second.get();
    return nullptr;
}

bool DynamicConfiguration::add(const std::string& path, bool use_parent_conf) {
    const std::string conf = normalize(path);
    // The lock is held while the file and its parents are read, so other look-ups wait for those
    // reads.
    ScopedLock hold(m_lock);
    if (find(conf) != nullptr)
        return false;
    LOG4CPLUS_DEBUG(logger(), "add dynamic config file '"
                                  << conf << "', m_dir_conf_filename=" << m_dir_conf_filename
                                  << ", use_parent_conf=" << use_parent_conf);
    // A path whose base name equals the directory settings file name is kept with the directory
    // contexts. For example, with the name "dir.conf", "/srv/a/dir.conf" goes there, so
    // link_parents can reuse it as a parent.
    const bool is_dir_conf = !m_dir_conf_filename.empty() && base_name(conf) == m_dir_conf_filename;
    ContextMap& map = is_dir_conf ? m_dir_contexts : m_file_contexts;
    auto inserted = map.emplace(conf, make_context(conf));
    if (!inserted.second) {
        LOG4CPLUS_ERROR(logger(), "!! impossible result when insert item to map.");
        return false;
    }
    if (use_parent_conf && !m_dir_conf_filename.empty()) {
        LOG4CPLUS_DEBUG(logger(), "try to load parents of dynamic config file '" << conf << "'");
        link_parents(*inserted.first->second);
    }
    return true;
}

void DynamicConfiguration::link_parents(Context& context) {
    // A directory settings file is never its own parent: the search for it starts one
    // directory further up.
    for (std::string dir = directory_of(context.path);; dir = directory_of(dir)) {
        if (dir.empty() || dir == "/") {
            context.parent = &m_root;
            LOG4CPLUS_DEBUG(logger(), "config item '" << context.path << "' parent is 'root'");
            return;
        }
        const std::string candidate = dir + "/" + m_dir_conf_filename;
        if (candidate == context.path || !file_present(candidate))
            continue;

        auto it = m_dir_contexts.find(candidate);
        if (it == m_dir_contexts.end()) {
            it = m_dir_contexts.emplace(candidate, make_context(candidate)).first;
        }
        Context& parent = *it->second;
        context.parent = &parent;
        LOG4CPLUS_DEBUG(logger(),
                        "config item '" << context.path << "' parent is '" << candidate << "'");
        // A parent that already has its own parent keeps its chain. Otherwise its chain is built
        // now, the recursion climbing until it reaches the root.
        if (parent.parent == nullptr)
            link_parents(parent);
        return;
    }
}

template <typename Lookup>
const DynamicConfiguration::Context* DynamicConfiguration::walk(const std::string& path,
                                                                Lookup differs) const {
    const std::string conf = normalize(path);
    const Context* context = find(conf);
    if (context == nullptr) {
        LOG4CPLUS_WARN(logger(), "dynamic config item for '" << conf << "' not found!!");
        return nullptr;
    }
    // The walk ends at the first context that has a reader and whose lookup reports a difference;
    // contexts without a reader are passed over.
    for (; context != nullptr; context = context->parent) {
        if (context->reader && differs(*context->reader)) {
            LOG4CPLUS_DEBUG(logger(), "found config item in context '" << context->path << "'");
            return context;
        }
    }
    return nullptr;
}

int32_t DynamicConfiguration::get_int(const std::string& path, const char* key, int32_t def) const {
    ScopedLock hold(m_lock);
    if (path.empty())
        return m_root.reader->get_int(key, def);
    int32_t value = def;
    walk(path, [&](const ConfigReader& reader) {
        value = reader.get_int(key, def);
        // A value equal to def counts as not set, so the walk goes on to the parent.
        return value != def;
    });
    return value;
}

std::string DynamicConfiguration::get_string(const std::string& path, const char* key,
                                             const char* def) const {
    ScopedLock hold(m_lock);
    if (path.empty())
        return m_root.reader->get_string(key, def);
    const std::string fallback = def == nullptr ? std::string() : std::string(def);
    std::string value = fallback;
    const Context* found = walk(path, [&](const ConfigReader& reader) {
        value = reader.get_string(key, def);
        return value != fallback;
    });
    // A value equal to def counts as unset here too, and when no context answers, the default is
    // returned.
    return found != nullptr ? value : fallback;
}

void DynamicConfiguration::update(const std::string& path) {
    const std::string conf = normalize(path);
    LOG4CPLUS_INFO(logger(), "start update_config_file!! '" << conf << "'");
    LOG4CPLUS_INFO(logger(), "try to update dynamic config file '" << conf << "'");
    ScopedLock hold(m_lock);
    Context* context = find(conf);
    if (context == nullptr) {
        LOG4CPLUS_WARN(logger(), "dynamic config file '" << conf << "' not loaded before!!");
        return;
    }
    if (context->reader) {
        // A loaded context reloads by its stored name; on failure it keeps its old entries.
        if (!context->reader->load(nullptr)) {
            LOG4CPLUS_WARN(logger(), "reload dynamic confile file '" << conf << "' failed!");
        }
        return;
    }
    // A context made for a missing file gets a reader only once the file exists and loads; its
    // parent links stay as they were.
    if (!file_present(conf)) {
        LOG4CPLUS_WARN(logger(), "config file '" << conf << "' not exists!");
        return;
    }
    auto reader = std::make_unique<ConfigReader>();
    if (!reader->load(conf)) {
        LOG4CPLUS_WARN(logger(), "failed to load config file: " << conf);
        return;
    }
    context->reader = std::move(reader);
}

namespace {

// The changes from `before` to `after`, both sorted by key in the table's order.
void list_changes(const std::string& file, const ConfigReader* before, const ConfigReader& after,
                  std::vector<std::string>& out) {
    // A missing previous table is read as empty, so every key of the new one is listed as changed
    // from unset.
    static const std::vector<std::pair<std::string, std::string>> kNone;
    const auto& old_entries = before != nullptr ? before->entries() : kNone;
    const auto& new_entries = after.entries();
    const auto line = [&](const std::string& key, const std::string* was, const std::string* now) {
        out.push_back(file + ": " + key + ": " + (was ? "'" + *was + "'" : "(unset)") + " -> " +
                      (now ? "'" + *now + "'" : "(unset)"));
    };
    size_t i = 0, j = 0;
    while (i < old_entries.size() || j < new_entries.size()) {
        // This is a merge of two sorted lists, where an exhausted side counts as greater. Keys
        // that differ only in case are told apart byte by byte. Example line: "f.conf: port: '80'
        // -> '8080'".
        int order = i == old_entries.size() ? 1 : j == new_entries.size() ? -1 : 0;
        if (order == 0) {
            order = compare_nocase(old_entries[i].first, new_entries[j].first);
            if (order == 0)
                order = old_entries[i].first.compare(new_entries[j].first);
        }
        if (order < 0) {
            line(old_entries[i].first, &old_entries[i].second, nullptr);
            ++i;
        } else if (order > 0) {
            line(new_entries[j].first, nullptr, &new_entries[j].second);
            ++j;
        } else {
            if (old_entries[i].second != new_entries[j].second)
                line(old_entries[i].first, &old_entries[i].second, &new_entries[j].second);
            ++i;
            ++j;
        }
    }
}

}  // namespace

std::vector<std::string> DynamicConfiguration::reload_all() {
    // The files are read without the lock, so that look-ups of the other threads wait only for
    // the exchange.
    std::vector<std::string> paths;
    {
        ScopedLock hold(m_lock);
        paths.push_back(m_root.path);
        for (const ContextMap* map : {&m_file_contexts, &m_dir_contexts}) {
            for (const auto& entry : *map)
                paths.push_back(entry.first);
        }
    }
    std::vector<std::unique_ptr<ConfigReader>> fresh;
    for (const std::string& path : paths) {
        auto reader = std::make_unique<ConfigReader>();
        // A file that is missing or fails to load leaves a null entry, and its context keeps its
        // current table.
        fresh.push_back(file_present(path) && reader->load(path) ? std::move(reader) : nullptr);
    }
    std::vector<std::string> changes;
    ScopedLock hold(m_lock);
    for (size_t i = 0; i < paths.size(); ++i) {
        if (!fresh[i])
            continue;
        // Index 0 is the root, which is in neither map; the other contexts are looked up again now
        // that the lock is held.
        Context* context = i == 0 ? &m_root : find(paths[i]);
        if (context == nullptr)
            continue;
        list_changes(paths[i], context->reader.get(), *fresh[i], changes);
        context->reader = std::move(fresh[i]);
    }
    // The generation moves only when some value changed, so a reload that finds the same files
    // leaves it unchanged.
    if (!changes.empty())
        m_generation.fetch_add(1, std::memory_order_acq_rel);
    return changes;
}

}  // namespace tarn
