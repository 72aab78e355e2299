/*
 * Keeps the process-wide table of download tasks, keyed by id. init sets up libcurl's global state
 * once. create_task checks the URL, the file name and the directory, turns them into
 * FetchTaskSettings and stores a new shared FetchTask. find, start_task and delete_task look tasks
 * up under m_lock but stop or start them outside it, so a slow join never holds the table. uninit
 * empties the table, stops every task and only then releases libcurl's global state.
 */
#include "fetchlib/FetchTaskTable.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "common/Logging.h"

TARN_CLASS_LOGGER(FetchTaskTable)

namespace tarn {
namespace {

// Longest name, in bytes, that is_plain_name accepts.
constexpr size_t kMaxFileName = 255;

// The scheme and the decoded path of an http or https URL; false for anything else.
bool parse_url(const std::string& url, std::string& path) {
    // Spaces, control characters and DEL anywhere in the URL reject it before libcurl parses it.
    if (url.empty() || std::any_of(url.begin(), url.end(),
                                   [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
        return false;
    }
    CURLU* parsed = curl_url();
    if (parsed == nullptr)
        return false;
    bool ok = false;
    char* scheme = nullptr;
    char* host = nullptr;
    char* decoded = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK && host[0] != '\0' &&
        curl_url_get(parsed, CURLUPART_PATH, &decoded, CURLU_URLDECODE) == CURLUE_OK) {
        const std::string s(scheme);
        ok = s == "http" || s == "https";
        path = decoded;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(decoded);
    curl_url_cleanup(parsed);
    return ok;
}

// A name that stays inside the directory it is joined to.
bool is_plain_name(const std::string& name) {
    // A separator, "." or ".." would lead out of the directory. Backslash is refused as well,
    // because create_task treats it as a separator in directories.
    return !name.empty() && name.size() <= kMaxFileName && name != "." && name != ".." &&
           std::none_of(name.begin(), name.end(), [](unsigned char c) {
               return c == '/' || c == '\\' || c < 0x20 || c == 0x7f;
           });
}

}  // namespace

FetchTaskTable& FetchTaskTable::get_instance() {
    // A function-local static is built on first use, and C++ makes that first construction happen
    // once even across threads.
    static FetchTaskTable instance;
    return instance;
}

FetchTaskTable::~FetchTaskTable() {
    // libcurl's global state is left alone here: at process exit the TLS library may already
    // have cleaned up after itself.
    for (auto& entry : m_tasks)
        entry.second->stop();
}

int32_t FetchTaskTable::init() {
    std::lock_guard<std::mutex> guard(m_lock);
    // A second init returns OK without effect, so curl_global_init runs once for each init and
    // uninit pair.
    if (m_initialised)
        return FETCHLIB_OK;
    const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (result != CURLE_OK) {
        LOG4CPLUS_ERROR(logger(), "libcurl cannot start: " << curl_easy_strerror(result));
        return FETCHLIB_ERR_RESOURCE;
    }
    m_initialised = true;
    LOG4CPLUS_INFO(logger(), "download library ready, " << curl_version());
    return FETCHLIB_OK;
}

int32_t FetchTaskTable::uninit() {
    std::map<uint32_t, std::shared_ptr<FetchTask>> tasks;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_initialised)
            return FETCHLIB_ERR_NOT_INITIALISED;
        m_initialised = false;
        m_next_id = 1;
        // The tasks are moved out under the lock and stopped after it is released, so joins do not
        // block other table calls.
        tasks.swap(m_tasks);
    }
    // Stopped explicitly: a caller still holding a task must not keep its worker alive past
    // the global cleanup.
    for (auto& entry : tasks)
        entry.second->stop();
    // Called only after every task's worker has been joined.
    curl_global_cleanup();
    return FETCHLIB_OK;
}

bool FetchTaskTable::initialised() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_initialised;
}

int32_t FetchTaskTable::create_task(const std::string& url, const std::string& referer,
                                    const std::string& cookie, const std::string& directory,
                                    const std::string& file_name, uint32_t& id) {
    // Checked early to skip the work of validation, and checked again under the lock below because
    // uninit may run in between.
    if (!initialised())
        return FETCHLIB_ERR_NOT_INITIALISED;
    FetchTaskSettings settings;
    std::string path;
    if (!parse_url(url, path)) {
        LOG4CPLUS_ERROR(logger(), "not an http or https URL: " << url);
        return FETCHLIB_ERR_ARGUMENT;
    }
    settings.url = url;
    settings.referer = referer;
    settings.cookie = cookie;
    settings.file_name = file_name.empty() ? path.substr(path.rfind('/') + 1) : file_name;
    if (!is_plain_name(settings.file_name)) {
        LOG4CPLUS_ERROR(logger(),
                        "unusable file name \"" << settings.file_name << "\" for " << url);
        return FETCHLIB_ERR_ARGUMENT;
    }
    settings.directory = directory;
    // Backslashes become '/', so the trailing-separator test below sees either kind.
    std::replace(settings.directory.begin(), settings.directory.end(), '\\', '/');
    struct stat st;
    if (settings.directory.empty() || ::stat(settings.directory.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode)) {
        LOG4CPLUS_ERROR(logger(), "not a directory: \"" << directory << "\"");
        return FETCHLIB_ERR_ARGUMENT;
    }
    // A trailing '/' lets FetchTask join directory and name by plain concatenation.
    if (settings.directory.back() != '/')
        settings.directory += '/';

    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_initialised)
        return FETCHLIB_ERR_NOT_INITIALISED;
    // After wrapping past UINT32_MAX, 0 is skipped and ids start again at 1.
    if (m_next_id == 0)
        m_next_id = 1;
    id = m_next_id++;
    m_tasks.emplace(id, std::make_shared<FetchTask>(id, std::move(settings)));
    return FETCHLIB_OK;
}

int32_t FetchTaskTable::find(uint32_t id, std::shared_ptr<FetchTask>& task) const {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_initialised)
        return FETCHLIB_ERR_NOT_INITIALISED;
    const auto found = m_tasks.find(id);
    if (found == m_tasks.end())
        return FETCHLIB_ERR_NO_TASK;
    task = found->second;
    return FETCHLIB_OK;
}

int32_t FetchTaskTable::start_task(uint32_t id) {
    std::shared_ptr<FetchTask> task;
    const int32_t found = find(id, task);
    // The task is found under the lock and started without it, so thread creation in start does
    // not hold the table.
    return found != FETCHLIB_OK ? found : task->start(m_time_limit_seconds);
}

int32_t FetchTaskTable::delete_task(uint32_t id) {
    std::shared_ptr<FetchTask> task;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_initialised)
            return FETCHLIB_ERR_NOT_INITIALISED;
        const auto found = m_tasks.find(id);
        if (found == m_tasks.end())
            return FETCHLIB_ERR_NO_TASK;
        // The task is taken out of the table first, so no later find returns it, and is then
        // stopped outside the lock.
        task = std::move(found->second);
        m_tasks.erase(found);
    }
    task->stop();
    return FETCHLIB_OK;
}

void FetchTaskTable::set_time_limit(uint32_t seconds) {
    // 0 selects FETCHLIB_DEFAULT_TIME_LIMIT_SECONDS; the value applies to tasks started
    // afterwards.
    m_time_limit_seconds = seconds == 0 ? FETCHLIB_DEFAULT_TIME_LIMIT_SECONDS : seconds;
}

}  // namespace tarn
