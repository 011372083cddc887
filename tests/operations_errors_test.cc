/* Errors as a host sees them: every failure of opening, indexing and searching
 * has a named code and an English message without source files or engine
 * numbers; the library writes nothing to standard error unless asked, and its
 * messages (the database engine's among them) reach the host's callback. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "private_tmp_dir.h"
#include "reliability_child.h"
#include "varnu/lorvi.h"
#include "varnu/operations.h"

namespace fs = std::filesystem;
using varnu::lorvi::Lorvi;
using varnu::lorvi::ResultIterator;

namespace {

// Initialising this variable registers the environment before the tests run. GoogleTest takes
// ownership of the object, so nothing here deletes it.
const auto* const kTmpEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateTmpDir("operations_errors_tmp"));

/* Runs body with standard error sent to a file; returns what was written. */
template <typename Body>
std::string captured_stderr(Body body)
{
    // Redirects the descriptor rather than the stream, so output that bypasses stdio is caught
    // too. The file is truncated on each call, so the result holds this body's output alone. The
    // body must return normally, because the descriptor is restored after it.
    const fs::path file = PrivateTmpDir::path / "stderr.txt";
    // Sends text that is still buffered to the real standard error, so that it is not counted as
    // the body's.
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
    body();
    // Has to come before the descriptor is restored, or buffered output of the body would miss the
    // file.
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/* A message a user can read: English words, no source file or line, no
 * engine message number. */
void expect_plain_message(const std::string& message)
{
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(message.find(".cc"), std::string::npos) << message;
    EXPECT_EQ(message.find("BDB"), std::string::npos) << message;
    EXPECT_EQ(message.find("articledb"), std::string::npos) << message;
}

// Holds the messages in order of arrival, as copies, so that they can be examined after the
// callback has returned.
struct Collected {
    std::vector<std::pair<int, std::string>> messages;
};

// The context must be the Collected that was registered together with this function, and it must
// live as long as the registration does.
void collect(int code, const char* message, void* context)
{
    static_cast<Collected*>(context)->messages.emplace_back(code, message);
}

class ErrorsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The environment variable and the callback both belong to the whole process, so each test
        // starts with them switched off.
        unsetenv("LORVI_MESSAGES");
        lorvi_set_message_callback(nullptr, nullptr);
        ASSERT_FALSE(scratch_.path.empty());
        dir_ = scratch_.path / "index";
    }
    // Also covers a test that a failed ASSERT ends early, before its own reset; otherwise the
    // callback would keep a pointer to a local that is gone.
    void TearDown() override { lorvi_set_message_callback(nullptr, nullptr); }
    reliability::ScratchDir scratch_{"operations_errors_XXXXXX"};
    // Only named here, not created: createInstance makes the last directory itself when its parent
    // exists.
    fs::path dir_;
};

TEST_F(ErrorsTest, EachIndexingFailureHasItsCodeAndMessage)
{
    std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir_.c_str()));
    ASSERT_EQ(index->error(), 0);
    EXPECT_EQ(index->errorCode(), LORVI_OK);
    EXPECT_STREQ(index->errorMessage(), "");
    // Each row spoils one argument. "text/htm" shows that a near miss of a supported type is
    // refused, and the two empty texts show that the message depends on the type.
    const struct {
        const char* url;
        const char* text;
        const char* mime;
        int code;
        const char* words; /* part of the message */
    } cases[] = {
        {nullptr, "Etxean.", "text/plain", LORVI_ERROR_ARGUMENT, "URL"},
        {"a", nullptr, "text/plain", LORVI_ERROR_ARGUMENT, "text"},
        {"a", "Etxean.", "text/htm", LORVI_ERROR_UNSUPPORTED_MIME, "text/htm"},
        {"a", "Etxean.", "application/pdf", LORVI_ERROR_UNSUPPORTED_MIME, "application/pdf"},
        {"a", "Etxean.", nullptr, LORVI_ERROR_UNSUPPORTED_MIME, "MIME"},
        {"a", "", "text/html", LORVI_ERROR_NO_TEXT, "no visible text"},
        {"a", "", "text/plain", LORVI_ERROR_NO_TEXT, "no text"},
    };
    const std::string printed = captured_stderr([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.mime == nullptr ? "(null mime)" : c.mime);
            // The return value is 2 for every failure, so only errorCode() tells them apart. All
            // rows share one instance, so each failure must replace the code and message of the
            // one before.
            EXPECT_EQ(index->index(c.url, c.text, c.mime), 2);
            EXPECT_EQ(index->errorCode(), c.code) << lorvi_status_name(index->errorCode());
            const std::string message = index->errorMessage();
            EXPECT_NE(message.find(c.words), std::string::npos) << message;
            expect_plain_message(message);
        }
    });
    EXPECT_EQ(printed, "");
    /* A success clears the failure. */
    EXPECT_EQ(index->index("b", "Etxean gaude.", "text/plain"), 0);
    EXPECT_EQ(index->errorCode(), LORVI_OK);
    EXPECT_STREQ(index->errorMessage(), "");
    index->close();
    EXPECT_EQ(index->index("c", "Etxean.", "text/plain"), 2);
    EXPECT_EQ(index->errorCode(), LORVI_ERROR_CLOSED);
    // A closed index gives no iterator at all, so the reason has to be read from the index itself.
    EXPECT_EQ(index->lookup("etxe"), nullptr);
    EXPECT_EQ(index->errorCode(), LORVI_ERROR_CLOSED);
}

TEST_F(ErrorsTest, OpeningFailuresSayWhyWithoutPrinting)
{
    // A regular file used as a parent directory: nothing can be created below it.
    const fs::path not_a_directory = scratch_.path / "file";
    std::ofstream(not_a_directory) << "x";
    const fs::path damaged = scratch_.path / "damaged";
    fs::create_directory(damaged);
    {
        // The inner block closes the file, so all its bytes are written before the index is
        // opened.
        std::ofstream file(damaged / "lorvi.index", std::ios::binary);
        // The cast keeps the low byte of the product, giving 0, 239, 222 and so on: noise that is
        // the same in every run.
        for (int i = 0; i < 16384; ++i)
            file.put(static_cast<char>(i * 7919));
    }
    const struct {
        fs::path directory;
        int code;
    } cases[] = {
        {scratch_.path / "missing" / "index", LORVI_ERROR_NO_INDEX},
        {not_a_directory / "index", LORVI_ERROR_NO_INDEX},
        {damaged, LORVI_ERROR_STORE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directory.string());
        // Declared outside the lambda so that the instance outlives the capture and can be
        // questioned afterwards.
        std::unique_ptr<Lorvi> index;
        const std::string printed = captured_stderr([&] { index.reset(Lorvi::createInstance(c.directory.c_str())); });
        EXPECT_EQ(printed, "");
        // A failed opening still returns an object, which carries the error.
        ASSERT_NE(index, nullptr);
        EXPECT_EQ(index->error(), 2);
        const std::string message = index->errorMessage();
        EXPECT_NE(message.find(c.directory.string()), std::string::npos) << message;
        // Noise may be reported as a store failure or as corruption, so STORE in the table accepts
        // either code.
        if (c.code == LORVI_ERROR_STORE)
            EXPECT_TRUE(index->errorCode() == LORVI_ERROR_STORE || index->errorCode() == LORVI_ERROR_CORRUPT)
                << lorvi_status_name(index->errorCode()) << ": " << message;
        else
            EXPECT_EQ(index->errorCode(), c.code) << lorvi_status_name(index->errorCode()) << ": " << message;
        expect_plain_message(message);
        /* The reason outlives the closed instance's further calls. */
        EXPECT_EQ(index->index("a", "Etxean.", "text/plain"), 2);
        EXPECT_EQ(index->errorMessage(), message);
    }
}

TEST_F(ErrorsTest, EngineMessagesReachTheCallbackOrStderrOnRequest)
{
    /* A database file of noise makes the engine explain itself. */
    fs::create_directory(dir_);
    {
        std::ofstream file(dir_ / "lorvi.index", std::ios::binary);
        for (int i = 0; i < 16384; ++i)
            file.put(static_cast<char>(i * 31));
    }
    Collected collected;
    lorvi_set_message_callback(collect, &collected);
    // The temporary pointer destroys the instance within the same statement, so messages from
    // closing it are captured as well.
    const std::string printed = captured_stderr([&] { std::unique_ptr<Lorvi>(Lorvi::createInstance(dir_.c_str())); });
    EXPECT_EQ(printed, "");
    // Without this check, the loop below would pass on an empty list.
    ASSERT_FALSE(collected.messages.empty());
    for (const auto& [code, message] : collected.messages) {
        EXPECT_STRNE(lorvi_status_name(code), "LORVI_ERROR_UNKNOWN");
        expect_plain_message(message);
    }

    lorvi_set_message_callback(nullptr, nullptr);
    // The same damaged file is opened again, now with no callback, so the messages must show up on
    // standard error with the library's prefix.
    setenv("LORVI_MESSAGES", "stderr", 1);
    const std::string on_request =
        captured_stderr([&] { std::unique_ptr<Lorvi>(Lorvi::createInstance(dir_.c_str())); });
    unsetenv("LORVI_MESSAGES");
    EXPECT_NE(on_request.find("lorvi: "), std::string::npos) << on_request;
    EXPECT_EQ(on_request.find("BDB"), std::string::npos) << on_request;
}

TEST_F(ErrorsTest, StatusNamesAreStable)
{
    EXPECT_STREQ(lorvi_status_name(LORVI_ERROR_NO_SPACE), "LORVI_ERROR_NO_SPACE");
    EXPECT_STREQ(lorvi_status_name(LORVI_ERROR_READ_ONLY), "LORVI_ERROR_READ_ONLY");
    // An unknown code yields a fixed name rather than null, which is the name the callback test
    // compares against.
    EXPECT_STREQ(lorvi_status_name(-7), "LORVI_ERROR_UNKNOWN");
}

} // namespace
