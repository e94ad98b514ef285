// Logger: line layout, truncation and status names, the severity filter, the
// user callback, the device copies for the LOGGER service, the console rule
// and the rotating log file.
#include "runtime/logger.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/platform.h"
#include "runtime/context.h"

namespace {

namespace fs = std::filesystem;
using morv::driver::Context;
using morv::driver::ScopedThreadContext;

// Exercises the logger through its public calls only. Each test makes a fresh context current with
// LoggerContext, which can place a callback record in slot 25 before LOGG_init takes it, and reads
// finished lines back from that record's Capture. Tests of the file and console sinks point
// XDG_DATA_HOME at a LogFolderSandbox and capture standard output, which also gets the one-off
// report of the chosen log file. DeviceSink plays the LOGGER service's pool and queue.
// kSuffix114000D is the text a line must gain for MEM_POOL__ERR_ALLOC_BUF_FAIL_NO_BUF_IN_POOL.
const char kSuffix114000D[] = " [0x114000D, HOST, MEM_POOL, ALLOC_BUF_FAIL_NO_BUF_IN_POOL]";

// ---------------------------------------------------------------------------
// A user callback record as an application places it in slot 25.

struct CapturedLine {
    uint8_t level;
    std::string text;
};

// Gathers what a callback receives; the lock matters when several threads log into one context at
// once.
struct Capture {
    std::mutex lock;
    std::vector<CapturedLine> lines;

    // Hands over the lines gathered so far under the lock, so a test reads what arrived since its
    // previous take.
    std::vector<CapturedLine> take() {
        std::lock_guard<std::mutex> guard(lock);
        return std::move(lines);
    }
};

struct CallbackRecord {
    LOGG_callbackT base;  // first field: the logger hands this record back
    Capture* capture;
};
// With standard layout and base as the first field, captureLine can turn the LOGG_callbackT
// pointer the logger passes back into the whole record.
static_assert(std::is_standard_layout_v<CallbackRecord>);

// Runs on the logging thread while the logger's lock is held; the text is copied because the
// logger's line buffer does not outlive the call.
void captureLine(uint8_t level, const char* line, LOGG_callbackT* self) {
    auto* record = reinterpret_cast<CallbackRecord*>(self);
    std::lock_guard<std::mutex> guard(record->capture->lock);
    record->capture->lines.push_back({level, line});
}

// Factory and deleter for PZContext_GetSlot: the factory hands back the record it is given, and
// the deleter leaves it alone when the context goes.
void* adoptRecord(void* record) { return record; }
void keepRecord(void*) {}  // the test owns the record

// A fresh context for one test, optionally with a callback record in slot 25
// before LOGG_init runs.
class LoggerContext {
public:
    // The record goes into slot 25 before LOGG_init because LOGG_init reads that slot only when it
    // switches the logger from uninitialised to initialised.
    explicit LoggerContext(bool withCallback = true, bool init = true)
        : context_(std::make_shared<Context>()), scope_(context_) {
        if (withCallback) installCallback();
        if (init) LOGG_init();
    }

    void installCallback() {
        PZContext_GetSlot(context_.get(), PZContext_FixedKey(PZ_SLOT_LOG_CALLBACK), &adoptRecord, &record_,
                          &keepRecord);
    }

    const std::shared_ptr<Context>& context() const { return context_; }
    Capture& capture() { return capture_; }

private:
    // Declared before context_ and scope_, so the capture and record exist before the slot can
    // hand them out and are destroyed only after this object releases its context.
    Capture capture_;
    CallbackRecord record_{{&captureLine}, &capture_};
    std::shared_ptr<Context> context_;
    // Makes context_ current on the constructing thread for the object's life; other threads adopt
    // it themselves, as the threaded tests do.
    ScopedThreadContext scope_;
};

void logInfo(const std::string& message, ERRG_codeE status = 0) {
    LOGG_print(LOG_INFO_E, status, LOGG_SIDE_HOST_E, "src/test.cpp", "myFunction", 42, "%s", message.c_str());
}

// Length of the header that logInfo produces, measured on a line of its own.
size_t headerLength(Capture& capture) {
    // An empty message leaves the bare header: 4+1 for the side, 7+1 for the level, 23 for the
    // stamp, 1, 25 for the file, 1, 4 for the line, 1, 40 for the function and a final space, 109
    // characters with the usual stamp.
    logInfo("");
    auto lines = capture.take();
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? 0 : lines[0].text.size();
}

// ---------------------------------------------------------------------------
// A log folder of the test's own: XDG_DATA_HOME points into a temporary
// folder and the log file is chosen afresh.

class LogFolderSandbox {
public:
    // mkdtemp writes the created name into the pattern in place, so root_ is the folder that
    // exists; `below` is not created, leaving the logger to make the whole path.
    explicit LogFolderSandbox(const std::string& below = "") {
        std::string pattern = (fs::temp_directory_path() / "zarn-log-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        dataHome_ = below.empty() ? root_ : root_ / below;
        const char* previous = std::getenv("XDG_DATA_HOME");
        if (previous) previous_ = previous;
        ::setenv("XDG_DATA_HOME", dataHome_.c_str(), 1);
        // Closes any log file an earlier test opened and arms first use again, so the next line
        // chooses its file inside this sandbox.
        LOGP_resetFileSinkForTest();
    }
    ~LogFolderSandbox() {
        // The file is closed before XDG_DATA_HOME is restored and the folder removed, so the next
        // first use chooses its file outside the removed folder.
        LOGP_resetFileSinkForTest();
        if (previous_) {
            ::setenv("XDG_DATA_HOME", previous_->c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // The tests expect the logger's data folder to be XDG_DATA_HOME on this system.
    fs::path logFolder() const { return dataHome_ / LOGG_LOG_FOLDER; }
    fs::path logFile(int number) const { return logFolder() / ("pzlog_" + std::to_string(number) + ".log"); }

    // Creates a log file with a content and a last-write time of its own.
    void plantFile(const std::string& name, const std::string& content, time_t mtime) const {
        fs::create_directories(logFolder());
        fs::path path = logFolder() / name;
        std::ofstream(path) << content;
        // Access and modification time both become mtime; the rotation compares the last write
        // time.
        const timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

private:
    fs::path root_;
    fs::path dataHome_;
    std::optional<std::string> previous_;
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Console output goes to standard output unless a debugger is attached.
#define SKIP_UNDER_DEBUGGER()                                          \
    do {                                                               \
        if (PLAT_isDebuggerPresent()) {                                \
            GTEST_SKIP() << "console output goes to the debugger";     \
        }                                                              \
    } while (false)

// Tests are run directly too, not only through CTest: keep every log file they
// write out of the user's own folder.
[[maybe_unused]] const bool kLogFolderGuard = [] {
    // Runs during static initialisation, before any test: only an unset or relative XDG_DATA_HOME
    // is replaced, and each sandbox later overrides and restores that value.
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome == nullptr || dataHome[0] != '/') {
        static std::string folder = (fs::temp_directory_path() / "zarn-runtime-tests").string();
        ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
    }
    return true;
}();

// True when text has the shape of pattern, where 'd' stands for any digit.
bool hasShape(const std::string& text, const std::string& pattern) {
    // Lengths must match, so a five-digit year or an extra character fails as surely as a
    // non-digit.
    if (text.size() != pattern.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (pattern[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i]) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Line layout

TEST(LoggerLine, HeaderHasFixedColumns) {
    LoggerContext logger;
    // The stamp, read back as local time, must fall between two clock readings taken around the
    // call, with a second of slack either side.
    const time_t before = std::time(nullptr);
    LOGG_print(LOG_INFO_E, 0, LOGG_SIDE_HOST_E, "src/test.cpp", "myFunction", 42, "hello %d\n", 7);
    const time_t after = std::time(nullptr);

    auto lines = logger.capture().take();
    ASSERT_EQ(lines.size(), 1u);
    std::string line = lines[0].text;
    ASSERT_GT(line.size(), 36u);

    // Local time with milliseconds, at a fixed position.
    std::string stamp = line.substr(13, 23);
    ASSERT_TRUE(hasShape(stamp, "dddd-dd-dd dd:dd:dd.ddd")) << stamp;
    struct tm parsed {};
    ASSERT_NE(::strptime(stamp.c_str(), "%Y-%m-%d %H:%M:%S", &parsed), nullptr);
    // The stamp carries no zone, so mktime is left to decide daylight saving itself.
    parsed.tm_isdst = -1;
    const time_t logged = std::mktime(&parsed);
    EXPECT_GE(logged, before - 1);
    EXPECT_LE(logged, after + 1);

    // The file is right-aligned in 25 columns, 13 spaces before its 12 characters; the line number
    // fills 4 columns and a space; the function's 40 columns and a space leave 31 spaces after its
    // 10 characters. The callback has already cut the newline.
    const std::string expected = "HOST INFO    " + std::string(23, '#') + " " + std::string(13, ' ') +
                                 "src/test.cpp:42   myFunction" + std::string(31, ' ') + "hello 7";
    // The stamp differs from run to run, so it is masked before the whole line is compared.
    line.replace(13, 23, std::string(23, '#'));
    EXPECT_EQ(line, expected);
}

TEST(LoggerLine, LongFileAndFunctionNamesWidenTheHeader) {
    LoggerContext logger;
    const std::string file(30, 'f');
    const std::string function(45, 'g');
    // Column widths are minimums: 30 characters overflow the file's 25, 12345 overflows the line's
    // 4, 45 overflow the function's 40, and nothing is cut.
    LOGG_print(LOG_ERROR_E, 0, LOGG_SIDE_PSOC_E, file.c_str(), function.c_str(), 12345, "x\n");
    auto lines = logger.capture().take();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0].text;
    EXPECT_EQ(line.substr(0, 13), "PSOC ERROR   ");
    // Offset 36 is just past the stamp, where the file column begins with its separating space.
    EXPECT_EQ(line.substr(36), " " + file + ":12345 " + function + " x");
}

TEST(LoggerLine, UnknownSidesAndLevelsPrintInvalid) {
    LoggerContext logger;
    // Severity 7 lets levels 7 and -3 through, since only a level above the severity is dropped.
    LOGG_setSeverity(7);
    struct Case {
        int32_t level, side;
        const char* prefix;
    };
    // An unknown side's name widens the first column: "INVALID" takes seven characters where four
    // were reserved, and the level moves along with it.
    const Case cases[] = {
        {7, LOGG_SIDE_HOST_E, "HOST INVALID "},        {LOG_WARN_E, 0, "INVALID WARN    "},
        {LOG_WARN_E, 9, "INVALID WARN    "},           {LOG_DEBUG_E, -1, "INVALID DEBUG   "},
        {LOG_INFO_E, LOGG_SIDE_GP_E, "GP   INFO    "}, {LOG_INFO_E, LOGG_SIDE_CEVA_E, "CEVA INFO    "},
        {LOG_INFO_E, LOGG_SIDE_IAF_E, "IAF  INFO    "}, {-3, LOGG_SIDE_HOST_E, "HOST INVALID "},
    };
    for (const Case& c : cases) {
        LOGG_print(c.level, 0, c.side, "", "f", 1, "m\n");
        auto lines = logger.capture().take();
        ASSERT_EQ(lines.size(), 1u) << c.prefix;
        EXPECT_EQ(lines[0].text.rfind(c.prefix, 0), 0u) << lines[0].text;
    }
}

TEST(LoggerLine, MessageFillingTheRoomIsCutTo511WithoutNewlineOrSuffix) {
    // Without a callback the line reaches the file whole, newline included, whereas a callback
    // would cut the newline.
    LogFolderSandbox sandbox;
    LoggerContext logger(/*withCallback=*/false);
    // Constructed second, so its context is current until `back` switches to logger's.
    LoggerContext probe;  // measures the header on a context with a callback
    const size_t header = headerLength(probe.capture());
    ASSERT_GT(header, 0u);

    {
        ScopedThreadContext back(logger.context());
        // Exactly the room left after the header, its newline included.
        std::string message(LOGG_LINE_SIZE - header - 1, 'x');
        message += "\n";
        // Captured only to keep the log file's report and the console copy out of the test's own
        // output.
        testing::internal::CaptureStdout();
        logInfo(message, MEM_POOL__ERR_ALLOC_BUF_FAIL_NO_BUF_IN_POOL);
        testing::internal::GetCapturedStdout();
    }
    std::string written = readFile(sandbox.logFile(0));
    ASSERT_EQ(written.size(), 511u);
    EXPECT_EQ(written.back(), 'x');
    EXPECT_EQ(written.find('['), std::string::npos);
}

TEST(LoggerLine, StatusNamesReplaceTheNewline) {
    SKIP_UNDER_DEBUGGER();
    LogFolderSandbox sandbox;
    LoggerContext logger(/*withCallback=*/false);
    testing::internal::CaptureStdout();
    LOGG_print(LOG_WARN_E, MEM_POOL__ERR_ALLOC_BUF_FAIL_NO_BUF_IN_POOL, LOGG_SIDE_HOST_E, "", "alloc", 7,
               "no buffer for %s\n", "frame");
    std::string console = testing::internal::GetCapturedStdout();

    // The names take the place of the message's newline and the newline is put back after them.
    const std::string ending = std::string("no buffer for frame") + kSuffix114000D + "\n";
    std::string file = readFile(sandbox.logFile(0));
    ASSERT_GE(file.size(), ending.size());
    EXPECT_EQ(file.substr(file.size() - ending.size()), ending);
    EXPECT_EQ(file.rfind("HOST WARN    ", 0), 0u);
    // The console receives the same finished line, after the report of the log file's name.
    EXPECT_NE(console.find(file), std::string::npos) << console;
}

TEST(LoggerLine, StatusNamesAreCutToTheLineAndKeepTheNewline) {
    LoggerContext logger;
    const size_t header = headerLength(logger.capture());
    const std::string suffix = kSuffix114000D;
    struct Case {
        size_t lineLength;  // n: header + message with its newline
        std::string expectedTail;
    };
    // n = 480 leaves 31 bytes: 30 characters of the names; n = 510 leaves none.
    const Case cases[] = {{480, suffix.substr(0, 30)}, {510, ""}, {400, suffix}};
    for (const Case& c : cases) {
        // Header plus this message with its newline is exactly n characters; the names are written
        // from n - 1 with 511 - n bytes of room, so n = 400 has room for the whole suffix.
        std::string message(c.lineLength - header - 1, 'y');
        message += "\n";
        logInfo(message, MEM_POOL__ERR_ALLOC_BUF_FAIL_NO_BUF_IN_POOL);
        auto lines = logger.capture().take();
        ASSERT_EQ(lines.size(), 1u);
        // The callback cuts the newline that was put back, so the text ends with the names or, for
        // n = 510, right after the message.
        const std::string expected = std::string(c.lineLength - header - 1, 'y') + c.expectedTail;
        EXPECT_EQ(lines[0].text.substr(header), expected) << "n = " << c.lineLength;
    }
}

TEST(LoggerLine, ZeroStatusAddsNoNames) {
    LoggerContext logger;
    logInfo("plain\n", 0);
    // Only a zero status is skipped: any other code gets its names, even when those names say
    // success.
    logInfo("success of a module\n", 0x1140000);
    auto lines = logger.capture().take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text.substr(lines[0].text.size() - 5), "plain");
    EXPECT_NE(lines[1].text.find("success of a module [0x1140000, HOST, MEM_POOL, SUCCESS]"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Filter and callback

TEST(LoggerFilter, DefaultSeverityDropsDebugUntilRaised) {
    LoggerContext logger;
    // The default severity is INFO, so DEBUG is the one level above it and is dropped.
    for (int32_t level : {LOG_ERROR_E, LOG_WARN_E, LOG_INFO_E, LOG_DEBUG_E}) {
        LOGG_print(level, 0, LOGG_SIDE_HOST_E, "", "f", 1, "level %d\n", level);
    }
    auto lines = logger.capture().take();
    ASSERT_EQ(lines.size(), 3u);
    // Lines arrive in the order logged, so the third of the three kept is the INFO line.
    EXPECT_NE(lines[2].text.find("level 2"), std::string::npos);

    LOGG_setSeverity(LOG_DEBUG_E);
    LOGG_print(LOG_DEBUG_E, 0, LOGG_SIDE_HOST_E, "", "f", 1, "now shown\n");
    lines = logger.capture().take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find("HOST DEBUG"), std::string::npos);

    LOGG_setSeverity(-1);  // signed comparison: nothing passes
    LOGG_print(LOG_ERROR_E, 0, LOGG_SIDE_HOST_E, "", "f", 1, "hidden\n");
    EXPECT_TRUE(logger.capture().take().empty());
}

TEST(LoggerCallback, LevelsAreMappedAndTheNewlineCut) {
    LoggerContext logger;
    // Every level passes at 7, so unknown levels 7 and -1 reach the callback to be mapped.
    LOGG_setSeverity(7);
    const std::pair<int32_t, uint8_t> cases[] = {
        {LOG_ERROR_E, 0}, {LOG_WARN_E, 1}, {LOG_INFO_E, 2}, {LOG_DEBUG_E, 3}, {7, 0}, {-1, 0}};
    for (auto [level, mapped] : cases) {
        LOGG_print(level, 0, LOGG_SIDE_HOST_E, "", "f", 1, "text\n");
        auto lines = logger.capture().take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, mapped) << "level " << level;
        EXPECT_EQ(lines[0].text.substr(lines[0].text.size() - 5), " text");
    }
}

TEST(LoggerCallback, RawLinesLoseOnlyTheirNewline) {
    LoggerContext logger;
    char line[] = "processor says hi\n";
    // Raw lines skip the severity check: DEBUG arrives at the default INFO severity.
    LOGG_printRaw(LOG_DEBUG_E, line);  // no filter for raw lines
    char bare[] = "no newline";
    LOGG_printRaw(LOG_WARN_E, bare);
    auto lines = logger.capture().take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "processor says hi");
    EXPECT_EQ(lines[0].level, 3);
    EXPECT_STREQ(line, "processor says hi");  // cut in place
    EXPECT_EQ(lines[1].text, "no newline");
    EXPECT_EQ(lines[1].level, 1);
}

TEST(LoggerCallback, RawLinesWithoutCallbackReachTheSinksUnchanged) {
    SKIP_UNDER_DEBUGGER();
    LogFolderSandbox sandbox;
    LoggerContext logger(/*withCallback=*/false);
    char line[] = "GP raw line\n";
    testing::internal::CaptureStdout();
    LOGG_printRaw(LOG_INFO_E, line);
    // A raw line gets no header; the first line to reach the file sink is preceded by the report
    // of the chosen file.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Log file:\n" + sandbox.logFile(0).string() + "\nGP raw line\n");
    EXPECT_EQ(readFile(sandbox.logFile(0)), "GP raw line\n");
}

TEST(LoggerCallback, RecordWithoutFunctionLeavesLinesToTheSinks) {
    LogFolderSandbox sandbox;
    LoggerContext logger(/*withCallback=*/false, /*init=*/false);
    // A record whose function is null counts as no callback, so LOGG_init takes it but lines still
    // go to the sinks.
    CallbackRecord empty{{nullptr}, nullptr};
    PZContext_GetSlot(logger.context().get(), PZContext_FixedKey(PZ_SLOT_LOG_CALLBACK), &adoptRecord, &empty,
                      &keepRecord);
    LOGG_init();
    // Console off, so standard output carries only the log file's report.
    LOGG_setConsolePrint(0);
    testing::internal::CaptureStdout();  // the log file's name
    logInfo("to the file\n");
    testing::internal::GetCapturedStdout();
    EXPECT_NE(readFile(sandbox.logFile(0)).find("to the file\n"), std::string::npos);
}

// A note the program also shows itself: the log file alone gets it, with
// the header, past the level filter, a user callback and the console.
TEST(LoggerFileNote, GoesToTheFileAloneWhateverTheFilters) {
    SKIP_UNDER_DEBUGGER();
    LogFolderSandbox sandbox;
    LoggerContext logger(/*withCallback=*/true);
    // ERROR would drop a WARN line in LOGG_print; LOGG_printToFile applies no level filter.
    LOGG_setSeverity(LOG_ERROR_E);
    testing::internal::CaptureStdout();
    LOGG_printToFile(LOG_WARN_E, "takeOver", 41, "held %d\n", 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Log file:\n" + sandbox.logFile(0).string() + "\n");
    LOGG_setSeverity(LOG_INFO_E);
    // The callback was installed and initialised, yet saw nothing of the note.
    EXPECT_TRUE(logger.capture().take().empty());
    const std::string file = readFile(sandbox.logFile(0));
    EXPECT_EQ(file.rfind("HOST WARN    ", 0), 0u) << file;
    // The line number is padded to four columns, then a space, then the function.
    EXPECT_NE(file.find(":41   takeOver"), std::string::npos) << file;
    EXPECT_EQ(file.substr(file.size() - 7), "held 1\n") << file;
}

// ---------------------------------------------------------------------------
// Life cycle

TEST(LoggerLifecycle, LinesBeforeInitReachTheSinksNotTheCallback) {
    SKIP_UNDER_DEBUGGER();
    LogFolderSandbox sandbox;
    // The record sits in slot 25 but the logger has not taken it yet, so lines go to the sinks.
    LoggerContext logger(/*withCallback=*/true, /*init=*/false);
    testing::internal::CaptureStdout();
    logInfo("early line\n");
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(logger.capture().take().empty());
    EXPECT_NE(console.find("early line\n"), std::string::npos);
    EXPECT_NE(readFile(sandbox.logFile(0)).find("early line\n"), std::string::npos);

    LOGG_init();  // now the callback record is taken
    logInfo("later line\n");
    auto lines = logger.capture().take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find("later line"), std::string::npos);
}

TEST(LoggerLifecycle, LinesAfterDeinitGoToTheFileOnly) {
    SKIP_UNDER_DEBUGGER();
    LogFolderSandbox sandbox;
    LoggerContext logger(/*withCallback=*/false);
    // LOGG_deinit switches console printing off and leaves file printing on, so standard output
    // carries only the file's report.
    LOGG_deinit();
    testing::internal::CaptureStdout();
    logInfo("after deinit\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Log file:\n" + sandbox.logFile(0).string() + "\n");
    EXPECT_NE(readFile(sandbox.logFile(0)).find("after deinit\n"), std::string::npos);

    LOGG_init();  // console printing stays off until someone turns it on
    testing::internal::CaptureStdout();
    logInfo("after init\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    LOGG_setConsolePrint(1);
    testing::internal::CaptureStdout();
    logInfo("console again\n");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("console again\n"), std::string::npos);
}

// LOGG_deinit leaves the callback pointer in place and LOGG_init takes the same record again, so
// every line reaches the callback whichever of the two is running: 4 × 300 = 1200.
TEST(LoggerLifecycle, PrintsRacingWithDeinitAndInitLoseNothing) {
    LoggerContext logger;
    constexpr int kThreads = 4;
    constexpr int kLinesEach = 300;
    // The main thread arrives too, so the toggling starts together with the logging.
    std::latch start(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread makes the shared context current, so all of them log into one logger
            // state.
            ScopedThreadContext scope(logger.context());
            start.arrive_and_wait();
            for (int i = 0; i < kLinesEach; ++i) logInfo("thread " + std::to_string(t) + "\n");
        });
    }
    start.arrive_and_wait();
    for (int i = 0; i < 200; ++i) {
        LOGG_deinit();
        LOGG_init();
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(logger.capture().take().size(), static_cast<size_t>(kThreads * kLinesEach));
}

// ---------------------------------------------------------------------------
// Device copies for the LOGGER service

class DeviceSink {
public:
    // count buffers of bufSize bytes and a queue of maxMsgs messages of 8 bytes, the size of the
    // descriptor pointer the logger sends.
    DeviceSink(uint32_t bufSize, uint32_t count, uint16_t maxMsgs) {
        MEM_POOLG_cfgT config{bufSize, count, nullptr, 0, 0};
        MEM_POOLG_newPool(&pool_, MEM_POOLG_BUF_TYPE_HEAP_E, &config);
        queue_.maxMsgs = maxMsgs;
        queue_.msgSize = 8;
        OS_LYRG_createMsgQue(&queue_, 0);
    }
    ~DeviceSink() { close(); }

    // The logger only tests the sink for null, so the queue's own address serves as the sink.
    void install() { LOGG_setDeviceSink(&queue_, pool_, &queue_); }

    struct Copy {
        std::string text;
        uint32_t len;
        bool terminated;
    };
    // Takes every queued copy and frees its buffer.
    std::vector<Copy> drain() {
        std::vector<Copy> copies;
        for (;;) {
            MEM_POOLG_bufDescT* buffer = nullptr;
            uint32_t length = sizeof(buffer);
            if (OS_LYRG_recvMsg(&queue_, &buffer, &length, 0) != OS_LYRG_SUCCESS) break;
            EXPECT_EQ(length, 8u);
            const char* data = static_cast<const char*>(buffer->data);
            // Records whether the byte after len is the terminating zero the logger must write.
            copies.push_back({std::string(data, buffer->len), buffer->len, data[buffer->len] == '\0'});
            MEM_POOLG_freeBuff(buffer);
        }
        return copies;
    }

    uint32_t freeBuffers() const { return MEM_POOLG_getNumFree(pool_); }
    uint32_t buffers() const { return MEM_POOLG_getNumBuffs(pool_); }

    // What the LOGGER service does once it has cleared the sink.
    void close() {
        // Runs once, so an explicit close in a test and the destructor do not close the pool and
        // queue twice.
        if (closed_) return;
        closed_ = true;
        // Drained first so every queued buffer is back in the pool before the pool closes.
        drain();
        OS_LYRG_deleteMsgQue(&queue_);
        MEM_POOLG_closePool(pool_);
    }

private:
    MEM_POOLG_handleT pool_ = nullptr;
    OS_LYRG_msgQueT queue_{};
    bool closed_ = false;
};

TEST(LoggerDeviceCopy, LinesUpTo256CharactersAreCopiedWithLengthAndZero) {
    LoggerContext logger;
    const size_t header = headerLength(logger.capture());
    // 432-byte buffers hold any copy up to the 256-character limit and its zero.
    DeviceSink sink(432, 8, 8);
    sink.install();

    // Header plus 256 - header characters is exactly 256, the longest copy allowed; the trailing
    // newline is not counted.
    const std::string fits = std::string(256 - header, 'a');  // 256 characters and the newline
    const std::string tooLong = std::string(257 - header, 'b');
    logInfo(fits + "\n");
    logInfo(tooLong + "\n");
    // Without the newline the line has the same 256 characters and yields the same copy.
    logInfo(fits);  // no newline: still 256 characters

    auto copies = sink.drain();
    ASSERT_EQ(copies.size(), 2u);
    for (const auto& copy : copies) {
        EXPECT_EQ(copy.len, 256u);
        EXPECT_TRUE(copy.terminated);
        EXPECT_EQ(copy.text.substr(header), fits);
        EXPECT_EQ(copy.text.rfind("HOST INFO", 0), 0u);
    }
    // Every buffer is back: drain freed each copy, and the overlong line never took one.
    EXPECT_EQ(sink.freeBuffers(), sink.buffers());
    // The copy limit applies to the device only; the callback saw all three lines.
    EXPECT_EQ(logger.capture().take().size(), 3u);  // the callback saw every line
}

TEST(LoggerDeviceCopy, RawAndFilteredLinesAreNotCopied) {
    LoggerContext logger;
    DeviceSink sink(432, 4, 4);
    sink.install();
    char raw[] = "from the processor\n";
    // LOGG_printRaw dispatches without the copy path, and the DEBUG line is dropped before it is
    // formatted.
    LOGG_printRaw(LOG_INFO_E, raw);
    LOGG_print(LOG_DEBUG_E, 0, LOGG_SIDE_HOST_E, "", "f", 1, "filtered\n");
    EXPECT_TRUE(sink.drain().empty());
}

TEST(LoggerDeviceCopy, FullQueueFreesTheCopy) {
    LoggerContext logger;
    // One message fits: the first copy is queued, and the second and third sends fail and their
    // buffers are freed at once.
    DeviceSink sink(432, 4, 1);
    sink.install();
    logInfo("first\n");
    logInfo("second\n");
    logInfo("third\n");
    EXPECT_EQ(sink.freeBuffers(), sink.buffers() - 1);  // only the queued copy is held
    auto copies = sink.drain();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_NE(copies[0].text.find("first"), std::string::npos);
    EXPECT_EQ(sink.freeBuffers(), sink.buffers());
}

TEST(LoggerDeviceCopy, EmptyPoolLosesOnlyTheCopy) {
    LoggerContext logger;
    // A single buffer: the second allocation fails while the first copy waits in the queue, and
    // the line itself still reaches the callback.
    DeviceSink sink(432, 1, 4);
    sink.install();
    logInfo("one\n");
    logInfo("two\n");
    EXPECT_EQ(sink.drain().size(), 1u);
    EXPECT_EQ(logger.capture().take().size(), 2u);
}

TEST(LoggerDeviceCopy, PoolTooSmallForTheTerminatingZeroIsNotOverrun) {
    LoggerContext logger;
    const size_t header = headerLength(logger.capture());
    DeviceSink sink(256, 2, 4);
    sink.install();
    // 256-byte buffers cannot take a 256-character copy, which needs 257 bytes with its zero.
    logInfo(std::string(256 - header, 'c') + "\n");  // 257 bytes with the zero: no room
    EXPECT_TRUE(sink.drain().empty());
    EXPECT_EQ(sink.freeBuffers(), sink.buffers());
    // 255 characters and the zero fill a 256-byte buffer exactly.
    logInfo(std::string(255 - header, 'c') + "\n");
    auto copies = sink.drain();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].len, 255u);
}

TEST(LoggerDeviceCopy, ClearedSinkGetsNoMoreCopies) {
    LoggerContext logger;
    DeviceSink sink(432, 4, 4);
    sink.install();
    logInfo("copied\n");
    // The clear takes the logger's lock, so it returns only after a copy already under way has
    // been sent.
    LOGG_clearDeviceSink();
    logInfo("not copied\n");
    auto copies = sink.drain();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_NE(copies[0].text.find("copied"), std::string::npos);

    // Cleared after deinit too: the service closes its pool and queue next.
    sink.install();
    LOGG_deinit();
    LOGG_clearDeviceSink();
    logInfo("after deinit\n");
    EXPECT_TRUE(sink.drain().empty());
}

TEST(LoggerDeviceCopy, NoCopyAfterClearWhileOthersLog) {
    LoggerContext logger;
    constexpr int kThreads = 4;
    // 256 buffers and 256 message slots; once the queue fills, further copies are freed and lines
    // keep flowing.
    auto sink = std::make_unique<DeviceSink>(432, 256, 256);

    std::atomic<bool> stop{false};
    std::atomic<int> linesAfterClose{0};
    std::atomic<bool> closed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            ScopedThreadContext scope(logger.context());
            while (!stop.load()) {
                logInfo("busy\n");
                if (closed.load()) linesAfterClose.fetch_add(1);
            }
        });
    }
    // Copies flow; then the LOGGER service clears the sink. A copy that was
    // still on its way when the clear returned would show up afterwards.
    for (int round = 0; round < 20; ++round) {
        sink->install();
        while (sink->drain().empty()) std::this_thread::yield();
        LOGG_clearDeviceSink();
        sink->drain();  // what was sent before the clear returned
        // Discards earlier callback lines, so the 100 counted below were dispatched after the
        // clear returned; with the sink still set, each would have been copied.
        logger.capture().take();
        size_t logged = 0;
        while (logged < 100) logged += logger.capture().take().size();
        const bool late = !sink->drain().empty();
        EXPECT_FALSE(late) << "a copy arrived after the clear, round " << round;
        EXPECT_EQ(sink->freeBuffers(), sink->buffers()) << "round " << round;
        if (late) break;  // the threads must still be stopped below
    }

    // Now the service closes its pool and queue while lines keep coming: a
    // late copy would use freed memory (the address sanitizer build sees it).
    sink.reset();
    // Checked after each line, so of the 200 counted all but at most one per thread began after
    // the pool and queue were gone.
    closed.store(true);
    while (linesAfterClose.load() < 200) std::this_thread::yield();
    stop.store(true);
    for (auto& thread : threads) thread.join();
}

// ---------------------------------------------------------------------------
// Console rule

// Runs body in a child process that a tracer (this process) is attached to,
// with its standard output and error in files; returns false when tracing is
// not allowed here.
bool runTraced(void (*body)(), const fs::path& out, const fs::path& err) {
    // Flushed before the fork so buffered output is not written twice, once by each process.
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
        // Makes this process the child's tracer; exit 3 when the system forbids it, which the
        // caller sees as false.
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(3);
        // Both streams go to files the test reads after the child exits.
        if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) ::_exit(4);
        body();
        std::fflush(nullptr);
        ::_exit(0);
    }
    int status = 0;
    for (;;) {
        // Each stop of the traced child is a signal being delivered; PTRACE_CONT passes that
        // signal on and the loop waits again until the child ends.
        if (::waitpid(child, &status, 0) != child) return false;
        if (WIFSTOPPED(status)) {
            ::ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(WSTOPSIG(status))));
            continue;
        }
        break;
    }
    // Only exit status 0 counts, so a refused trace, a failed redirect or a crash all skip the
    // test.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(LoggerConsole, GoesToStandardOutputWithoutDebugger) {
    SKIP_UNDER_DEBUGGER();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Called directly, with no context or log file involved.
    LOGP_consoleSink(LOG_INFO_E, "console line\n");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "console line\n");
    EXPECT_EQ(err, "");
}

TEST(LoggerConsole, GoesToTheDebuggerWhenOneIsAttached) {
    LogFolderSandbox sandbox;
    const fs::path out = sandbox.logFolder().parent_path() / "out.txt";
    const fs::path err = sandbox.logFolder().parent_path() / "err.txt";
    fs::create_directories(out.parent_path());
    // The sink runs in the traced child; the test expects the debugger route to write to standard
    // error here.
    if (!runTraced([] { LOGP_consoleSink(LOG_INFO_E, "debugger line\n"); }, out, err)) {
        GTEST_SKIP() << "processes cannot be traced here";
    }
    EXPECT_EQ(readFile(out), "");
    EXPECT_EQ(readFile(err), "debugger line\n");
}

// ---------------------------------------------------------------------------
// Log file rotation

TEST(LogFile, FirstFileIsNumberZeroInAFreshFolderTree) {
    SKIP_UNDER_DEBUGGER();
    // A fresh machine may lack the data folder itself; a user folder may hold
    // any character.
    LogFolderSandbox sandbox("Юлия/not/yet/there");
    testing::internal::CaptureStdout();
    // The first line makes the sink choose, create and report its file; the folder creation makes
    // every missing folder on the path.
    LOGP_fileSink(LOG_INFO_E, "first line\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Log file:\n" + sandbox.logFile(0).string() + "\n");
    // Flushed at once: readable while the file is still open.
    EXPECT_EQ(readFile(sandbox.logFile(0)), "first line\n");
    LOGP_fileSink(LOG_INFO_E, "second line\n");
    EXPECT_EQ(readFile(sandbox.logFile(0)), "first line\nsecond line\n");
}

TEST(LogFile, NextNumberWhileFewerThanFiveExist) {
    LogFolderSandbox sandbox;
    // Three log files make the next number 3; notes.txt and the .bak file do not match *.log, and
    // the test expects the folder named folder.log not to count either.
    sandbox.plantFile("pzlog_0.log", "zero\n", 1000);
    sandbox.plantFile("pzlog_1.log", "one\n", 2000);
    sandbox.plantFile("pzlog_2.log", "two\n", 3000);
    sandbox.plantFile("notes.txt", "not a log\n", 500);
    sandbox.plantFile("pzlog_8.log.bak", "not a log either\n", 500);
    fs::create_directories(sandbox.logFolder() / "folder.log");
    testing::internal::CaptureStdout();
    LOGP_fileSink(LOG_INFO_E, "new\n");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(readFile(sandbox.logFile(3)), "new\n");
    EXPECT_EQ(readFile(sandbox.logFile(0)), "zero\n");
    EXPECT_EQ(readFile(sandbox.logFile(2)), "two\n");
}

TEST(LogFile, LeastRecentlyWrittenIsEmptiedAndReusedWhenFiveExist) {
    LogFolderSandbox sandbox;
    const time_t mtimes[] = {5000, 4000, 1000, 3000, 2000};  // pzlog_2 is the oldest
    for (int i = 0; i < 5; ++i) {
        sandbox.plantFile("pzlog_" + std::to_string(i) + ".log", "old " + std::to_string(i) + "\n", mtimes[i]);
    }
    testing::internal::CaptureStdout();
    LOGP_fileSink(LOG_INFO_E, "reused\n");
    std::string console = testing::internal::GetCapturedStdout();
    if (!PLAT_isDebuggerPresent()) {
        EXPECT_EQ(console, "Log file:\n" + sandbox.logFile(2).string() + "\n");
    }
    // The reused file is opened with "w+", so its old content is gone.
    EXPECT_EQ(readFile(sandbox.logFile(2)), "reused\n");
    for (int i : {0, 1, 3, 4}) {
        EXPECT_EQ(readFile(sandbox.logFile(i)), "old " + std::to_string(i) + "\n");
    }
    // With five files present, no sixth is started.
    EXPECT_FALSE(fs::exists(sandbox.logFile(5)));
}

TEST(LogFile, OldestFileKeepsItsOwnNameWhenMoreThanFiveExist) {
    LogFolderSandbox sandbox;
    for (int i = 0; i < 5; ++i) sandbox.plantFile("pzlog_" + std::to_string(i) + ".log", "x\n", 2000 + i);
    // Six files make the count at least five, so the least recently written, crash.log at 1500, is
    // reused under its own name.
    sandbox.plantFile("crash.log", "oldest\n", 1500);
    testing::internal::CaptureStdout();
    LOGP_fileSink(LOG_INFO_E, "reused\n");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(readFile(sandbox.logFolder() / "crash.log"), "reused\n");
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(readFile(sandbox.logFile(i)), "x\n");
    }
}

TEST(LogFile, UnopenableFileIsReportedAndLinesStillFlow) {
    SKIP_UNDER_DEBUGGER();
    LogFolderSandbox sandbox;
    // The log folder's name taken by a plain file: no folder, no log file.
    fs::create_directories(sandbox.logFolder().parent_path());
    std::ofstream(sandbox.logFolder()) << "in the way\n";
    LoggerContext logger(/*withCallback=*/false);
    testing::internal::CaptureStdout();
    logInfo("still printed\n");
    logInfo("and again\n");
    std::string console = testing::internal::GetCapturedStdout();
    // The folder cannot be searched, which counts as no log files, so number 0 is the name
    // reported.
    const std::string report = "Could not open log file:\n" + sandbox.logFile(0).string() + "\n";
    EXPECT_EQ(console.rfind(report, 0), 0u) << console;
    EXPECT_NE(console.find("still printed\n"), std::string::npos);
    EXPECT_NE(console.find("and again\n"), std::string::npos);
    // First use ends even when the open fails, so the report appears once and later lines reach
    // the console alone.
    EXPECT_EQ(console.find("Could not open", report.size()), std::string::npos);  // reported once
}

TEST(LogFile, ContextsLoggingAtOnceShareOneFileWithoutTornLines) {
    LogFolderSandbox sandbox;
    constexpr int kThreads = 4;
    constexpr int kLinesEach = 200;
    // Only the logging threads arrive; the main thread just joins them.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    testing::internal::CaptureStdout();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread a context of its own, so only the file's own lock keeps them apart.
            ScopedThreadContext scope(std::make_shared<Context>());
            // Console printing is a per-context setting, so each new context turns its own off;
            // these contexts are never initialised, and their lines still reach the sinks.
            LOGG_setConsolePrint(0);
            start.arrive_and_wait();
            for (int i = 0; i < kLinesEach; ++i) logInfo("context " + std::to_string(t) + " line\n");
        });
    }
    for (auto& thread : threads) thread.join();
    testing::internal::GetCapturedStdout();

    std::ifstream in(sandbox.logFile(0));
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        const std::string ending = line.size() < 15 ? "" : line.substr(line.size() - 15);
        // A torn or interleaved line would break the prefix, the ending or the count of lines.
        EXPECT_TRUE(line.starts_with("HOST INFO    ") && hasShape(ending, " context d line")) << line;
    }
    EXPECT_EQ(count, kThreads * kLinesEach);
}

}  // namespace
