// Which paths an admin command may name: those inside the seed and collect directories once
// ".." and links are resolved.
#include "distserver/admin/AdminPathGuard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/TempDir.h"

namespace tarn {
namespace {

// Roots are resolved the same way as paths. So "linked" admits the files of real/, and the empty
// third root widens nothing: "" and /etc/passwd are still refused. A relative path is resolved
// against the working directory, which the last part of the test changes and then puts back.
TEST(AdminPathGuardTest, AllowsOnlyPathsThatResolveInsideARoot) {
    test::TempDir dir;
    const std::string d = dir.path();
    dir.write("seeds/a.rmvb", "a");
    dir.write("seeds2/b.rmvb", "b");
    dir.write("real/c.rmvb", "c");
    std::filesystem::create_symlink(d + "/real", d + "/linked");       // a root that is a link
    std::filesystem::create_symlink(d + "/seeds2", d + "/seeds/out");  // a link leading out
    std::filesystem::create_symlink(d + "/seeds", d + "/seeds2/in");   // a link leading in
    // Roots may be given with or without a trailing slash; the guard takes both forms.
    const AdminPathGuard guard({d + "/seeds/", d + "/linked", ""});

    struct Case {
        std::string path;
        bool allowed;
    };
    // None of these paths needs to exist, because only where it resolves counts. A backslash is
    // taken as a separator. seeds2/in/a.rmvb is allowed because its link lands back in seeds/.
    const Case cases[] = {
        {d + "/seeds/a.rmvb", true},
        {d + "/seeds", true},
        {d + "\\seeds\\a.rmvb", true},
        {d + "/seeds/new/dir/file.td", true},
        {d + "/seeds/./x/../a.rmvb", true},
        {d + "/real/c.rmvb", true},
        {d + "/seeds2/in/a.rmvb", true},
        {d + "/seeds2/b.rmvb", false},
        {d + "/seeds/../seeds2/b.rmvb", false},
        {d + "/seeds/out/b.rmvb", false},
        {d + "/seeds/out/../a.rmvb", false},  // the link is followed before ".."
        {d + "/seeds/missing/../../seeds2/b.rmvb", false},
        {"/etc/passwd", false},
        {"", false},
        // Control bytes: a NUL would make the file system read "a.rmvb" alone.
        {d + "/seeds/a.rmvb" + std::string(1, '\0'), false},
        {d + "/seeds/a.rmvb" + std::string(1, '\0') + ".td", false},
        {d + "/seeds/new\nline.rmvb", false},
        {d + "/seeds/tab\t.rmvb", false},
        {d + "/seeds/del\x7f.rmvb", false},
        {d + "/seeds/\xe5\xbd\xb1.rmvb", true},  // bytes above 0x7F are names, not controls
    };
    // Each failure prints its path, so the failing case can be found among the others.
    for (const Case& c : cases)
        EXPECT_EQ(c.allowed, guard.allows(c.path)) << c.path;

    std::string resolved;
    // The optional out-parameter gets the resolved path. For a path through the root link, that is
    // the same string as for its target under real/.
    ASSERT_TRUE(guard.allows(d + "/linked/c.rmvb", &resolved));
    EXPECT_EQ(AdminPathGuard::resolve(d + "/real/c.rmvb"), resolved);

    // Relative paths depend on the process's working directory, so the old one is saved here and
    // restored once the two relative checks have run.
    char cwd[4096];
    ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, ::chdir((d + "/seeds").c_str()));
    EXPECT_TRUE(guard.allows("a.rmvb"));
    EXPECT_FALSE(guard.allows("../seeds2/b.rmvb"));
    ASSERT_EQ(0, ::chdir(cwd));
}

// allows_file adds to allows: the path must not be a root itself or a directory. That covers a
// link to a directory and a name ending in a separator. A link to a file and a file not yet made
// pass.
TEST(AdminPathGuardTest, FilesToMoveOrDeleteAreNeitherRootsNorDirectories) {
    test::TempDir dir;
    const std::string d = dir.path();
    dir.write("seeds/a.rmvb", "a");
    dir.write("seeds/sub/b.rmvb", "b");
    dir.write("pub/.keep", "");
    std::filesystem::create_symlink(d + "/seeds/sub", d + "/seeds/sublink");
    std::filesystem::create_symlink(d + "/seeds/a.rmvb", d + "/seeds/alink");
    const AdminPathGuard guard({d + "/seeds/", d + "/pub"});

    struct Case {
        std::string path;
        bool allowed;
    };
    const Case cases[] = {
        {d + "/seeds/a.rmvb", true},
        {d + "/seeds/sub/b.rmvb", true},
        {d + "/seeds/new.rmvb.td", true},  // not there yet
        {d + "/seeds/alink", true},
        {d + "/seeds", false},
        {d + "/seeds/", false},
        {d + "/seeds/sub/..", false},
        {d + "/pub", false},
        {d + "/seeds/sub", false},
        {d + "/seeds/sub/", false},
        {d + "\\seeds\\sub\\", false},
        {d + "/seeds/sublink", false},
        {d + "/seeds/a.rmvb/", false},
        {d + "/outside.rmvb", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.allowed, guard.allows_file(c.path)) << c.path;
}

}  // namespace
}  // namespace tarn
