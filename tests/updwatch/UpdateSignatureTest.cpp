// The update signing key and the detached signatures updwatch checks installers with, and the
// signed installer packaging/make-installer.sh builds: the key it puts into the archive checks
// the signature it writes beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "UpdwatchRig.h"
#include "support/TempDir.h"
#include "updwatch/UpdateSignature.h"

namespace tarn {
namespace {

using test::SigningKey;
using test::TempDir;

TEST(UpdateSignatureTest, OnlyASignatureOfTheWholeFileWithTheKeyVerifies) {
    TempDir dir;
    SigningKey key;
    SigningKey other;
    const std::string content = "#!/bin/sh\necho installing\n" + std::string(5000, '#') + "\n";
    const std::string installer = dir.write("installer.sh", content);
    UpdateSignature signature;
    std::string error;
    // One key is loaded, and every case then verifies against it.
    ASSERT_TRUE(signature.load_key(dir.write("key.pem", key.public_pem()), error)) << error;

    std::string altered = content;
    // One byte is changed inside the run of '#', so both contents have the same length.
    altered[3000] = '!';
    struct Case {
        const char* what;
        std::string signature;
        bool verifies;
        const char* reason;
    };
    const std::string good = key.sign(content);
    const Case cases[] = {
        {"signed with the key", good, true, ""},
        {"signed with another key", other.sign(content), false, "does not match"},
        {"a signature of other content", key.sign(altered), false, "does not match"},
        {"a signature of a prefix", key.sign(content.substr(0, 100)), false, "does not match"},
        {"one bit flipped", std::string(good).replace(0, 1, 1, good[0] ^ 1), false,
         "does not match"},
        {"cut short", good.substr(0, 63), false, "has 63 bytes, not 64"},
        {"empty", "", false, "has 0 bytes, not 64"},
    };
    for (const Case& c : cases) {
        error.clear();
        EXPECT_EQ(c.verifies, signature.verify(installer, c.signature, error)) << c.what;
        // In the good case the reason is empty, which find matches at 0, so only the result is
        // checked there.
        EXPECT_NE(std::string::npos, error.find(c.reason)) << c.what << ": " << error;
    }
    // The same signature no longer fits the file once the file changes.
    dir.write("installer.sh", altered);
    // The good signature fails once the file at the same path is rewritten.
    EXPECT_FALSE(signature.verify(installer, good, error));
}

TEST(UpdateSignatureTest, AKeyFileThatHoldsNoEd25519PublicKeyIsRefused) {
    TempDir dir;
    SigningKey key;
    struct Case {
        const char* what;
        std::string path;
        const char* reason;
    };
    const std::string rsa = dir.path() + "/rsa.pem";
    // Writes a 1024-bit RSA public key with openssl; without openssl the test fails here.
    ASSERT_EQ(
        0, std::system(("openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:1024 2>/dev/null"
                        " | openssl pkey -pubout -out '" +
                        rsa + "' 2>/dev/null")
                           .c_str()))
        << "openssl is needed";
    const Case cases[] = {
        {"missing", dir.path() + "/none.pem", "can not be opened"},
        {"empty", dir.write("empty.pem", ""), "holds no PEM public key"},
        {"garbage", dir.write("garbage.pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n"),
         "holds no PEM public key"},
        {"the private key", dir.write("private.pem", key.private_pem()), "holds no PEM public key"},
        {"an RSA key", rsa, "not an Ed25519 key"},
        {"a directory", dir.path(), "holds no PEM public key"},
    };
    for (const Case& c : cases) {
        UpdateSignature signature;
        std::string error;
        EXPECT_FALSE(signature.load_key(c.path, error)) << c.what;
        EXPECT_NE(std::string::npos, error.find(c.reason)) << c.what << ": " << error;
        // After a failed load no signature verifies, not even one made with the right key.
        EXPECT_FALSE(signature.verify(c.path, key.sign(""), error)) << c.what;
    }
}

#if defined(MAKE_INSTALLER_PATH) && defined(INSTALLER_HEADER_PATH)
TEST(UpdateSignatureTest, MakeInstallerSignsWithTheGivenKeyAndShipsItsPublicHalf) {
    TempDir dir;
    SigningKey key;
    const std::string private_key = dir.write("signing.key", key.private_pem());
    dir.write("stage/bin/distnode", "program\n");
    dir.write("stage/conf/distserver.conf", "\n");
    const std::string output = dir.path() + "/setup.sh";
    // Names the output, the header script, the version and the staged directory; the stage path is
    // relative to dir, where run starts.
    const std::string args = " " + output + " " INSTALLER_HEADER_PATH " 1.2.3.4 stage";
    auto run = [&](const std::string& command) {
        // Runs the command inside dir with its output discarded and returns std::system's status.
        return std::system(("cd '" + dir.path() + "' && " + command + " >/dev/null 2>&1").c_str());
    };
    // The option and the environment variable sign alike.
    for (const std::string& make :
         {"sh " MAKE_INSTALLER_PATH " --sign signing.key" + args,
          "TARN_INSTALLER_SIGNING_KEY=signing.key sh " MAKE_INSTALLER_PATH + args}) {
        SCOPED_TRACE(make);
        // Removing the previous round's signature means this round must write its own.
        std::filesystem::remove(output + ".sig");
        ASSERT_EQ(0, run(make)) << "openssl is needed";
        // The payload is the gzipped tarball after the line __TARN_PAYLOAD_BELOW__. awk prints the
        // number of the line after the marker, tail starts there, and tar unpacks the archive into
        // x.
        ASSERT_EQ(0, run("rm -rf x && mkdir x && tail -n +$(awk '/^__TARN_PAYLOAD_BELOW__$/ "
                         "{ print NR + 1; exit }' setup.sh) setup.sh | tar -xzf - -C x"));
        EXPECT_EQ(key.public_pem(),
                  test::read_whole_file(dir.path() + "/x/bin/update-signing-key.pem"));
        // The staged tree itself is left as it was.
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/stage/bin/update-signing-key.pem"));
        UpdateSignature signature;
        std::string error;
        ASSERT_TRUE(signature.load_key(dir.path() + "/x/bin/update-signing-key.pem", error));
        // The shipped public key checks the .sig written beside setup.sh.
        EXPECT_TRUE(signature.verify(output, test::read_whole_file(output + ".sig"), error))
            << error;
    }

    // Unsigned, the build leaves no signature of an earlier build behind.
    ASSERT_EQ(0, run("sh " MAKE_INSTALLER_PATH + args));
    // The .sig left by the signed rounds above must be gone after an unsigned build.
    EXPECT_FALSE(std::filesystem::exists(output + ".sig"));
    // A key that cannot sign builds nothing.
    dir.write("public.pem", key.public_pem());
    std::filesystem::remove(output);
    // A public key cannot sign, so the build fails, and setup.sh, removed just before, is not made
    // again.
    EXPECT_NE(0, run("sh " MAKE_INSTALLER_PATH " --sign public.pem" + args));
    EXPECT_FALSE(std::filesystem::exists(output));
}
#endif

}  // namespace
}  // namespace tarn
