#pragma once
// A runtime tree for whole-program tests of updwatch: the program copied into bin/ beside
// libfetchlib.so and distnode, its settings pointing at a fake update server on 127.0.0.1, a
// local HTTP server for the installer, a private temporary directory and service manager state.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "distserver/catalogue/FileUtil.h"
#include "support/FakeHttpServer.h"
#include "support/FakeP2SServer.h"
#include "support/ProgramProcess.h"
#include "support/RuntimeTree.h"
#include "support/WireHelpers.h"

namespace tarn::test {

// One package as the update server offers it.
struct Offer {
    std::string version;
    std::string url;
    uint32_t size = 0;
    std::string file_name = "tarn-setup.sh";
    uint32_t package_id = 103;
    uint32_t cid_length = 20;
    // The identifiers as sent; filler bytes (cid_length of them for the CID) when empty or when
    // cid_length says otherwise.
    std::string cid;
    std::string gcid;
};

// QUERYVERRESP parameters from the documented layout.
inline Bytes queryver_response(uint8_t is_succ, const std::vector<Offer>& offers) {
    Wire w;
    w.u8(is_succ).u32(static_cast<uint32_t>(offers.size()));
    for (const Offer& o : offers) {
        w.u32(0);
        w.u32(static_cast<uint32_t>(o.version.size())).text(o.version);
        w.u32(static_cast<uint32_t>(o.url.size())).text(o.url);
        w.u32(o.size);
        w.u32(static_cast<uint32_t>(o.file_name.size())).text(o.file_name);
        w.u32(o.package_id);
        if (o.cid.size() != o.cid_length) {
            w.u32(o.cid_length).fill(o.cid_length, 0xC1);
        } else {
            w.u32(static_cast<uint32_t>(o.cid.size())).text(o.cid);
        }
        if (o.gcid.empty()) {
            w.u32(20).fill(20, 0x6C);
        } else {
            w.u32(static_cast<uint32_t>(o.gcid.size())).text(o.gcid);
        }
    }
    return w.bytes();
}

// Upper-case hexadecimal, as identifiers are logged.
inline std::string hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 0x0f];
    }
    return text;
}

// An Ed25519 key pair made for one test: the public half written as PEM, detached signatures
// as make-installer.sh makes them.
class SigningKey {
public:
    SigningKey() : m_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
    ~SigningKey() { EVP_PKEY_free(m_key); }
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    std::string public_pem() const {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, m_key);
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio, &data);
        std::string pem(data, static_cast<size_t>(length));
        BIO_free(bio);
        return pem;
    }
    std::string private_pem() const {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(bio, m_key, nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio, &data);
        std::string pem(data, static_cast<size_t>(length));
        BIO_free(bio);
        return pem;
    }
    std::string sign(const std::string& message) const {
        std::string signature(64, '\0');
        size_t length = signature.size();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EXPECT_EQ(1, EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, m_key));
        EXPECT_EQ(1, EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()),
                                    &length, reinterpret_cast<const unsigned char*>(message.data()),
                                    message.size()));
        EVP_MD_CTX_free(ctx);
        signature.resize(length);
        return signature;
    }

private:
    EVP_PKEY* m_key;
};

inline std::string project_version() {
    return std::to_string(TARN_VERSION_MAJOR) + "." + std::to_string(TARN_VERSION_MINOR) + "." +
           std::to_string(TARN_VERSION_PATCH) + "." + std::to_string(TARN_VERSION_TWEAK);
}

// Polls `done` until it holds or the deadline passes.
template <typename Pred>
bool eventually(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline size_t count_of(const std::string& text, const std::string& fragment) {
    size_t n = 0;
    for (size_t at = text.find(fragment); at != std::string::npos;
         at = text.find(fragment, at + fragment.size())) {
        ++n;
    }
    return n;
}

class UpdwatchRig {
public:
    static constexpr const char* kInstallerPath = "/tarn-setup.sh";

    // The update server and the HTTP server must be created inside the test's network.
    UpdwatchRig() : m_tree(UPDWATCH_PATH) {
        namespace fs = std::filesystem;
        fs::copy_file(FETCHLIB_PATH, m_tree.path("bin/libfetchlib.so"));
        fs::copy_file(DISTNODE_PATH, m_tree.path("bin/distnode"));
        fs::create_directories(m_tree.path("tmp"));
        m_tree.write_console_logging("conf/log4c_updatemonitorsvr.properties");
        m_http.start();
        write_settings(m_server.port());
    }

    RuntimeTree& tree() { return m_tree; }
    FakeP2SServer& server() { return m_server; }
    FakeHttpServer& http() { return m_http; }
    ProgramProcess& process() { return *m_process; }
    std::string scm_dir() const { return m_tree.path("scm"); }
    std::string state_dir() const { return m_tree.path("state"); }
    std::string download_dir() const { return m_tree.path("state/download"); }

    void write_settings(uint16_t port, const std::string& extra = "") {
        m_tree.write("conf/adminsvr.conf",
                     "admin.monitor=127.0.0.1\nadmin.monitor.port=" + std::to_string(port) +
                         "\nadmin.query.interval=1\n" + extra);
    }

    void offer(const std::vector<Offer>& offers, uint8_t is_succ = 1) {
        // QUERYVER (201) is answered with QUERYVERRESP (202).
        m_server.set_reply(
            201, FakeP2SServer::Reply::p2s_typed(202, queryver_response(is_succ, offers)));
    }

    // An installer that records its path and arguments, and the server's service status at
    // the moment it ran.
    std::string recording_installer() const {
        return "#!/bin/sh\n"
               "cp '" +
               scm_dir() + "/TarnDistServer/status' '" + m_tree.path("status-at-install") +
               "' 2>/dev/null\n"
               "printf '%s\\n' \"$0\" \"$@\" > '" +
               m_tree.path("installer.args.tmp") +
               "'\n"
               "mv '" +
               m_tree.path("installer.args.tmp") + "' '" + m_tree.path("installer.args") + "'\n";
    }
    // Serves the recording installer and returns the offer for it; `padding` bytes of comment
    // make it longer.
    Offer serve_recording_installer(const std::string& version, size_t padding = 0) {
        const std::string script = recording_script(padding);
        m_http.serve(kInstallerPath, script);
        return offer_for(script, version);
    }
    std::string recording_script(size_t padding) const {
        std::string script = recording_installer();
        if (padding > 0)
            script += "#" + std::string(padding, 'x') + "\n";
        return script;
    }
    // The offer of `content` at the installer's URL, with its identifiers as the catalogue
    // computes them.
    Offer offer_for(const std::string& content, const std::string& version) {
        const std::string path = m_tree.path("ids.tmp");
        m_tree.write("ids.tmp", content);
        uint8_t cid[20];
        uint8_t gcid[20];
        uint32_t cid_length = 20;
        uint32_t gcid_length = 20;
        uint32_t blocks = 0;
        EXPECT_EQ(0, FileUtil::calc_cid(path, cid, &cid_length));
        EXPECT_EQ(0, FileUtil::calc_gcid(path, gcid, &gcid_length, &blocks));
        std::filesystem::remove(path);
        Offer o;
        o.version = version;
        o.url = m_http.url(kInstallerPath);
        o.size = static_cast<uint32_t>(content.size());
        o.cid.assign(reinterpret_cast<const char*>(cid), sizeof cid);
        o.gcid.assign(reinterpret_cast<const char*>(gcid), sizeof gcid);
        return o;
    }
    bool installer_ran() const { return std::filesystem::exists(m_tree.path("installer.args")); }

    // Starts updwatch in the foreground; each start is a new process with its own output.
    bool start() {
        m_process = std::make_unique<ProgramProcess>();
        // An installer it starts uses the rig's service manager, never the host's systemd.
        return m_process->start(m_tree.binary(), {}, m_tree.path("bin"),
                                {{"TARN_SCM_DIR", scm_dir()},
                                 {"TARN_SCM_SERVICE", ""},
                                 {"TARN_SETUP_SERVICES", "scm"},
                                 {"TMPDIR", m_tree.path("tmp")},
                                 {"STATE_DIRECTORY", state_dir()}},
                                m_tree.path("updwatch" + std::to_string(++m_starts)));
    }
    std::string log() const { return m_process ? m_process->stdout_text() : std::string(); }
    bool wait_for_log(const std::string& fragment, size_t times = 1) {
        return eventually([&] { return count_of(log(), fragment) >= times; });
    }
    // SIGTERM is the stop control in the foreground; a clean stop exits 0.
    bool stop() {
        return m_process->signal(SIGTERM) && m_process->wait_exit(std::chrono::seconds(30)) &&
               m_process->exit_code() == 0;
    }

private:
    RuntimeTree m_tree;
    FakeP2SServer m_server;
    FakeHttpServer m_http;
    std::unique_ptr<ProgramProcess> m_process;
    int m_starts = 0;
};

}  // namespace tarn::test
