/*
 * Tests directory creation, whole-file reading, handle inheritance and the ini lookup against real
 * files in temporary directories. Failure cases sit beside the successes, so the limits on path
 * length and value length are fixed exactly.
 */
#include "kernel/file.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#endif

#include "kernel/ini.h"
#include "platform/file.h"
#include "support/support.h"

namespace vyx {
namespace {

TEST(Files, MkdirMakesTheParentsWithEitherSeparator) {
    test::TempDir temp;
    EXPECT_EQ(vyx_mkdir_p(temp.path("a\\b\\c").c_str()), 0);
    EXPECT_TRUE(std::filesystem::is_directory(temp.path("a/b/c")));
    // Making a directory that already exists is reported as a failure.
    EXPECT_EQ(vyx_mkdir_p(temp.path("a\\b\\c").c_str()), -1);
    EXPECT_EQ(vyx_mkdir_p(temp.path("d//e/").c_str()), 0);
    EXPECT_EQ(vyx_mkdir_p(""), -1);

    std::string path = temp.path("f");
    // The slashes only add length. At 1024 characters the path is refused; one fewer is accepted.
    path.resize(1024, '/');
    EXPECT_EQ(vyx_mkdir_p(path.c_str()), -1);
    path.pop_back();
    EXPECT_EQ(vyx_mkdir_p(path.c_str()), 0);
}

TEST(Files, ReadsWholeFilesOnly) {
    test::TempDir temp;
    Buffer content;
    // The sizes go down while the buffer is reused, so bytes left from a longer read would show.
    // An empty file still counts as read.
    for (size_t size : {10'000, 4096, 0}) {
        const test::Bytes bytes = test::pattern(size);
        test::write_file(temp.path("file"), as_text(bytes));
        ASSERT_TRUE(vyx_file_read_all(temp.path("file").c_str(), content));
        EXPECT_EQ(as_text(content), as_text(bytes));
    }
    EXPECT_FALSE(vyx_file_read_all(temp.path().c_str(), content));
    EXPECT_TRUE(platform::file_remove(temp.path("file").c_str()));
    EXPECT_FALSE(vyx_file_read_all(temp.path("file").c_str(), content));
}

bool is_inherited(std::FILE* file) {
#ifdef _WIN32
    DWORD flags = 0;
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    EXPECT_TRUE(GetHandleInformation(handle, &flags));
    return flags & HANDLE_FLAG_INHERIT;
#else
    // Without FD_CLOEXEC the descriptor would stay open in a program started through exec.
    return (fcntl(fileno(file), F_GETFD) & FD_CLOEXEC) == 0;
#endif
}

TEST(Files, AreNotInherited) {
    test::TempDir temp;
    // An append mode comes first because it creates the file that kRead needs.
    for (auto mode :
         {platform::FileMode::kAppend, platform::FileMode::kAppendText, platform::FileMode::kRead}) {
        const auto file = platform::file_open(temp.path("file").c_str(), mode);
        ASSERT_TRUE(file);
        EXPECT_FALSE(is_inherited(file.get()));
    }
}

TEST(Ini, FindsTheValueOrFallsBack) {
    // A null value means that the text was found but does not fit; the fallback is for text not
    // found. A malformed line inside [s] ends the search, as does a second [s], while nonsense
    // inside [t] is passed over.
    const struct {
        const char* file;
        const char* value;
    } cases[] = {
        {"[s]\nk=v", "v"},
        {"k=early\n[t]\nk=other\nnonsense\n \t[ s ]\r\n\r\n ; k=1\n#k=2\nkk=3\n\tk \t= v \r\n", "v"},
        {"[s]\nk==a=#;b\nk=second", "=a=#;b"},
        {"[s]\nk=\n", ""},
        {"[s]\nk=\xC3\xA9", "\xC3\xA9"},
        {"[s]\nk=1234567", "1234567"},
        {"[s]\nk=12345678", nullptr},
        {"", "fallback"},
        {"[S]\nk=v", "fallback"},
        {"[s]\nK=v", "fallback"},
        {"[t\n[s]\nk=v", "fallback"},
        {"[]\n[s]\nk=v", "fallback"},
        {"[s]\nnonsense\nk=v", "fallback"},
        {"[s]\n =1\nk=v", "fallback"},
        {"[s]\n[a=b]\nk=v", "fallback"},
        {"[s]\n[s]\nk=v", "fallback"},
    };
    test::TempDir temp;
    const std::string path = temp.path("test.ini");
    // Eight bytes hold seven characters and the terminator, so 1234567 fits and 12345678 does not.
    char buffer[8];
    EXPECT_STREQ(vyx_file_read_ini_string(path.c_str(), "s", "k", "fallback", buffer), "fallback");
    for (const auto& c : cases) {
        test::write_file(path, c.file);
        EXPECT_STREQ(vyx_file_read_ini_string(path.c_str(), "s", "k", "fallback", buffer), c.value) << c.file;
    }
}

}  // namespace
}  // namespace vyx
