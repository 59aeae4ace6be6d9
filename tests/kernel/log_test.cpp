/*
 * Covers the log from its text formatter up to its three outputs: standard output, daily files and
 * a callback for each kind. The formatter is called directly with small buffers, while the other
 * tests log through the public calls and compare what arrives. Log settings are shared by the
 * whole process, so a test sets up its own outputs before writing. The last tests have several
 * threads log, or change the settings, at the same time.
 */
#include "kernel/log.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <thread>

#include "kernel/format.h"
#include "support/support.h"

namespace vyx {
namespace {

using test::MatchesRegex;
using ::testing::EndsWith;

// Formats into a buffer of exactly Size bytes, terminator included, so a test can choose where the
// text is cut.
template <size_t Size = 200>
std::string formatted(const char* format, ...) {
    // The filler is not zero, so a terminator that was never written is noticed below.
    std::vector<char> out(Size, '?');
    va_list arguments;
    va_start(arguments, format);
    const size_t length = format_text(out, format, arguments);
    va_end(arguments);
    EXPECT_EQ(out.at(length), '\0');
    return {out.data(), length};
}

// All the daily files together, since a test may run across midnight.
std::string logged_in(const std::string& directory) {
    std::string text;
    for (const auto& file : std::filesystem::directory_iterator(directory)) {
        EXPECT_THAT(file.path().filename().string(), MatchesRegex("2[0-9]{3}-[01][0-9]-[0-3][0-9]\\.txt"));
        text += test::read_file(file.path().string());
    }
#ifdef _WIN32
    // The file is text, which Windows ends each line of with CR LF.
    for (size_t at = 0; (at = text.find("\r\n", at)) != text.npos;) text.erase(at, 1);
#endif
    return text;
}

TEST(LogFormat, Conversions) {
    EXPECT_EQ(formatted("%d %u %x %#o %+i%%", -1, -1, 255, 8, 5), "-1 4294967295 ff 010 +5%");
    // The length prefix narrows the argument first: 255 as a signed char is -1, and 0x1ABCD as a
    // short keeps ABCD.
    EXPECT_EQ(formatted("%hhd %hhu %hX %ld %zu %d", 255, -1, 0x1ABCD, -2L, size_t{3}, 4),
              "-1 255 ABCD -2 3 4");
    EXPECT_EQ(formatted("%I64d %I64u %lld %" PRIu64, INT64_MIN, UINT64_MAX, -1LL << 40, uint64_t{1} << 40),
              "-9223372036854775808 18446744073709551615 -1099511627776 1099511627776");
    // A negative width passed through the star means left alignment, so -3 pads the 7 on its
    // right.
    EXPECT_EQ(formatted("%03d|%-4d|%2.2d|%*d|%*d|", 7, 7, 7, 3, 7, -3, 7), "007|7   |07|  7|7  |");
    EXPECT_EQ(formatted("%.2f %g %.1Lf %c %p", 1.5, 0.25, 2.5L, 'x', reinterpret_cast<void*>(0x10)),
              "1.50 0.25 2.5 x 0x10");
    EXPECT_EQ(formatted("%p|%-6p|%7p", nullptr, reinterpret_cast<void*>(0xAB), reinterpret_cast<void*>(0xAB)),
              "(nil)|0xab  |   0xab");
    EXPECT_EQ(formatted("%.*s|%5s|%.s|", 2, "abc", "ab", "abc"), "ab|   ab||");
    // A null string prints as empty text and still takes its width; the number after it shows that
    // its argument was consumed.
    EXPECT_EQ(formatted("[%s][%3s]%d", nullptr, nullptr, 1), "[][   ]1");
}

TEST(LogFormat, StopsConvertingAtWhatItDoesNotKnow) {
    // The type of an unknown conversion's argument is not known, so later arguments cannot be
    // found; the rest of the format is copied as it stands.
    EXPECT_EQ(formatted("%d %n %s", 1), "1 %n %s");
    EXPECT_EQ(formatted("%ls"), "%ls");
    EXPECT_EQ(formatted("100%"), "100%");
}

TEST(LogFormat, CutsWhatDoesNotFit) {
    EXPECT_EQ(formatted<5>("abcdef%d", 1), "abcd");
    EXPECT_EQ(formatted<5>("ab%dx%s", 12345, "y"), "ab12");
    // The width is more than an int holds, yet it must neither overflow nor lose the left
    // alignment: four characters fit, the 1 and three spaces.
    EXPECT_EQ(formatted<5>("%-99999999999d", 1), "1   ");
    EXPECT_EQ(formatted<1>("a%d", 1), "");
}

TEST(Log, LineHasKindTimeLevelAndBaseName) {
    // The name starts after the last separator of either kind, even when a path mixes the two.
    for (const char* file : {"utils", "a/b\\utils", "a\\b/utils"}) {
        test::LogCapture log;
        vyx_log(kKindAdk, VYXC_LOG_ERROR, file, 77, "x=%d", 1);
        EXPECT_THAT(log.text(), MatchesRegex("ADK: [0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3} "
                                             "error: utils\\(77\\): x=1\n"));
    }
}

TEST(Log, LongLineIsCutAndKeepsItsNewline) {
    const std::string too_long(5000, 'x');
    for (const char* file : {"utils", too_long.c_str()}) {
        test::LogCapture log;
        vyx_log(kKindAdk, VYXC_LOG_INFO, file, 1, "%s", too_long.c_str());
        // The cut falls before the newline, so the line still ends properly at 4095 characters,
        // even when the file name alone is too long.
        EXPECT_EQ(log.text().size(), 4095u);
        EXPECT_THAT(log.text(), EndsWith("x\n"));
    }
}

TEST(Log, EachOutputHasItsOwnThreshold) {
    test::TempDir temp;
    test::LogCapture log;
    // The first level applies to the file and the last to standard output. The directory does not
    // exist yet, so the log has to create it along with its parent.
    vyx_log_set_config(VYXC_LOG_WARNING, temp.path("made/here").c_str(), VYXC_LOG_ERROR);
    ::testing::internal::CaptureStdout();
    for (int level = VYXC_LOG_NOTIFY; level <= VYXC_LOG_ERROR; ++level) VYX_LOG(kKindAdk, level, "%d", level);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), MatchesRegex("[^\n]* 5\n"));
    EXPECT_THAT(logged_in(temp.path("made/here")), MatchesRegex("[^\n]* 4\n[^\n]* 5\n"));
    EXPECT_THAT(log.text(), MatchesRegex("[^\n]* 3\n[^\n]* 4\n[^\n]* 5\n"));
}

TEST(Log, PrintedLineSurvivesASuddenExit) {
    const auto log_and_exit = [] {
        // A death test matches only what the child writes to standard error, so standard output is
        // sent there.
        dup2(STDERR_FILENO, STDOUT_FILENO);
        vyx_log_init_adk();
        VYX_DEBUG("last words");
        // This exit flushes no stdio buffers, so the line arrives only if the log pushed it out
        // itself.
        _exit(0);
    };
    EXPECT_EXIT(log_and_exit(), ::testing::ExitedWithCode(0), "debug: .*last words");
}

TEST(Log, DropsWhatIsOffOrOutOfRange) {
    test::LogCapture log;
    vyx_log_set_config(-5, nullptr, -5);
    ::testing::internal::CaptureStdout();
    for (int kind : {-1, kKindEdk, kKindCount}) {
        vyx_log_set_callback(kind, VYXC_LOG_ALL, [](int, const char*, int) { ADD_FAILURE(); });
        VYX_LOG(kind, VYXC_LOG_ERROR, "kind");
    }
    for (int level : {-1, 6, 7}) VYX_LOG(kKindAdk, level, "level");

    vyx_log_set_config(VYXC_LOG_ALL, nullptr, VYXC_LOG_NONE);
    vyx_log_set_callback(kKindAdk, VYXC_LOG_ALL, nullptr);
    VYX_ERROR("no output");

    // The configuration that follows must not switch a disabled kind back on.
    vyx_log_disable(kKindAdk);
    vyx_log_set_config(VYXC_LOG_ALL, nullptr, VYXC_LOG_ALL);
    VYX_ERROR("disabled");
    EXPECT_EQ(::testing::internal::GetCapturedStdout() + log.text(), "");
}

TEST(Log, DirectoryMustLeaveRoomForTheFileName) {
    test::TempDir temp;
    test::LogCapture log;
    std::string longest = temp.path();
    // The 16 characters left over are a separator, a name such as 2024-05-06.txt with its 14
    // characters, and the terminator. Extra slashes lengthen the path but still name the same
    // directory.
    longest.resize(1024 - 16, '/');
    vyx_log_set_config(VYXC_LOG_ALL, longest.c_str(), VYXC_LOG_NONE);
    VYX_INFO("fits");
    // One character more and the directory is refused. The earlier one is not kept either, or this
    // line would turn up in the same place.
    vyx_log_set_config(VYXC_LOG_ALL, (longest + "/").c_str(), VYXC_LOG_NONE);
    VYX_INFO("refused");
    EXPECT_THAT(logged_in(temp.path()), MatchesRegex("[^\n]* fits\n"));
}

TEST(Log, CallbackHoldsUpNoOtherThread) {
    test::TempDir temp;
    test::LogCapture log;
    vyx_log_set_config(VYXC_LOG_ALL, temp.path().c_str(), VYXC_LOG_NONE);
    // The callback waits for a second thread that changes the callback and logs. If a lock were
    // held during the call, the two would wait for each other for good.
    vyx_log_set_callback(kKindAdk, VYXC_LOG_ALL, [](int, const char*, int) {
        std::jthread([] {
            // Removing the callback first keeps the inner line from calling it again and starting
            // yet another thread.
            vyx_log_set_callback(kKindAdk, VYXC_LOG_ALL, nullptr);
            VYX_INFO("inner");
        }).join();
    });
    VYX_INFO("outer");
    EXPECT_THAT(logged_in(temp.path()), ::testing::HasSubstr(" inner\n"));
}

TEST(Log, NoLineIsLostWhileTheDirectoryChanges) {
    test::TempDir temp;
    test::LogCapture log;
    // The names differ in length, so a path put together from both during a change would be wrong.
    const std::string directories[] = {temp.path("a"), temp.path("a-longer-name")};
    const auto choose = [&](int i) { vyx_log_set_config(0, directories[i % 2].c_str(), VYXC_LOG_NONE); };
    const auto write = [] {
        for (int i = 0; i < 200; ++i) VYX_INFO("line");
    };
    choose(0);
    {
        // Both writers are joined at the end of this block, before the files are read; their 200
        // lines each make the 400 expected.
        std::jthread first(write), second(write);
        for (int i = 0; i < 200; ++i) choose(i);
    }
    const std::string text = logged_in(directories[0]) + logged_in(directories[1]);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 400);
}

}  // namespace
}  // namespace vyx
