/* cli_test.cc: the contract of the lorvi command-line tool, checked by running
 * the built binary in a scratch directory: exit codes, the messages for bad
 * input, result order, paths from standard input, MIME selection, lemma keys. */
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <pty.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

/* The lorvi tool of this build, or the script that runs it under an emulator. */
const char kToolPath[] = LORVI_TOOL;

// The default of -1 can't be mistaken for a real exit code, since WEXITSTATUS yields 0 to 255. It
// therefore marks a child that was never started or that a signal ended.
struct RunResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// A file that can't be opened gives an empty string, the same as an empty file, so callers check
// the exit code when the difference matters.
std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Missing parent directories are made on the way and an existing file is replaced whole. The
// stream closes on return, so a tool started afterwards reads the complete bytes.
void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// A final newline adds no empty last line: "a\nb\n" and "a\nb" both give two entries, and "" gives
// none. An empty line in the middle is kept as an empty string.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Each test gets its own directory, which is the tool's working directory. Tests name files to the
// tool by relative path and reach the same files themselves through path().
class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed ASSERT here keeps the test body from running, but TearDown() still runs, with
        // scratch_ empty.
        ASSERT_EQ(access(kToolPath, X_OK), 0) << "build the lorvi tool first: " << kToolPath;
        // mkdtemp writes the random letters over the X's in place, so the pattern has to be a
        // modifiable string. scratch_ takes the name only once the directory exists.
        std::string pattern = (fs::temp_directory_path() / "lorvi_cli_test_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        scratch_ = pattern;
        // The tool's temporary files (and the library's) go here, where the
        // tests can see that none is left behind.
        fs::create_directory(scratch_ / "tmp");
    }

    void TearDown() override {
        // An empty path means that SetUp() made no directory, so there is nothing to open up or
        // remove.
        if (scratch_.empty()) return;
        // Restore permissions so that everything can be removed.
        std::error_code ignored;
        // The iterator enters a directory only when it is advanced, after the loop body has run. A
        // folder that a test closed with mode 0 is thus opened by chmod just before the walk goes
        // into it, and remove_all can then empty it.
        for (auto& entry : fs::recursive_directory_iterator(scratch_, ignored)) {
            chmod(entry.path().c_str(), 0700);
        }
        fs::remove_all(scratch_, ignored);
    }

    /* Runs the tool with args in the scratch directory, stdin_text on its
     * standard input, and captures both output streams and the exit code. */
    RunResult run(const std::vector<std::string>& args, const std::string& stdin_text = "") {
        // One run must be finished before the next is started: all runs share the same three files
        // for input, output and errors, and a new start truncates the output of the one before.
        return finish(start(args, stdin_text));
    }

    /* Starts the tool as run() does, without waiting for it. */
    pid_t start(const std::vector<std::string>& args, const std::string& stdin_text = "") {
        // Standard input is a file and not a pipe, so a long text, such as a list of thousands of
        // paths, can't block the test while the tool is not reading. The tool meets end of file
        // after the last byte, at once for the default empty text.
        const fs::path in_path = scratch_ / ".stdin";
        write_file(in_path, stdin_text);
        const pid_t child = fork();
        if (child == 0) {
            const int in = open(in_path.c_str(), O_RDONLY);
            const int out = open(out_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(err_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // The child leaves with _exit, here and below, so that it neither runs the test
            // program's exit handlers nor flushes stdio buffers copied from the parent. The three
            // files are opened before the change of account and stay usable after it through their
            // descriptors.
            if (in < 0 || out < 0 || err < 0 || chdir(scratch_.c_str()) != 0) _exit(127);
            // The group has to change first, because after setuid the process no longer has the
            // right to change its group. Code 126 sets this failure apart from 127, which stands
            // for a failed setup or execv.
            if (run_as_ != 0 && (setgid(run_as_) != 0 || setuid(run_as_) != 0)) _exit(126);
            dup2(in, STDIN_FILENO);
            dup2(out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            // The child changes only its own environment; the test process keeps its own TMPDIR
            // and PWD. chdir doesn't touch PWD, which would otherwise still name the directory the
            // tests were started from.
            setenv("TMPDIR", (scratch_ / "tmp").c_str(), 1);
            setenv("PWD", scratch_.c_str(), 1);
            // The pointers refer to the strings in args, which live on in the child's copy of
            // memory until execv replaces it. execv needs the null pointer at the end to know
            // where the list stops.
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(kToolPath));
            for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(kToolPath, argv.data());
            // execv returns only when it fails, so reaching this line means that the tool could
            // not be run.
            _exit(127);
        }
        // This is -1 when fork failed; finish() accepts that value and reports exit_code -1.
        return child;
    }

    /* Waits for a tool that start() started; exit_code stays -1 when it was killed. */
    RunResult finish(pid_t child) {
        RunResult result;
        int status = 0;
        // The test for a positive number matters: waitpid with -1 would wait for any child at all.
        // A child ended by a signal fails WIFEXITED and leaves exit_code at -1.
        if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
            result.exit_code = WEXITSTATUS(status);
        }
        // The output is read only after the wait, when the tool can write nothing more. What a
        // killed tool wrote before its end is returned as well.
        result.out = read_whole(out_path());
        result.err = read_whole(err_path());
        return result;
    }

    /* As root, which reads any file, the tool is run as an account without
     * that power, owning the scratch directory, so that permissions hold. */
    void run_without_root() {
        // Call this after the test's files are written, since only entries that exist now change
        // owner. Without root nothing changes, run_as_ stays 0, and start() keeps the current
        // account.
        if (geteuid() != 0) return;
        run_as_ = 65534;
        std::error_code ignored;
        // lchown changes a symbolic link itself and not its target, so nothing outside the scratch
        // directory changes owner.
        lchown(scratch_.c_str(), run_as_, run_as_);
        for (auto& entry : fs::recursive_directory_iterator(scratch_, ignored)) {
            lchown(entry.path().c_str(), run_as_, run_as_);
        }
    }

    fs::path out_path() const { return scratch_ / ".stdout"; }
    fs::path err_path() const { return scratch_ / ".stderr"; }

    // The result is an absolute path for use in the test process, whose own working directory is
    // elsewhere. path("idx") and the argument "idx" given to run() are the same directory.
    std::string path(const std::string& relative) const { return (scratch_ / relative).string(); }

    // The directory must still exist: is_empty throws for a missing path, so a test that removes
    // "tmp" can't ask this afterwards.
    bool temporary_directory_is_empty() const { return fs::is_empty(scratch_ / "tmp"); }

    fs::path scratch_;
    // Zero means that start() changes no account. run_without_root() sets another value, which
    // then holds for all later runs of the same test.
    uid_t run_as_ = 0;
};

// The searches below rest on which words these two texts share. "gaude" and "etxe" match only the
// first and "bidea" only the second, while "mendi" matches both, through "mendira" and "Mendiko".
const char kEtxeanText[] = "Gaur etxean gaude, eta bihar mendira joango gara.\n";
const char kMendiText[] = "Mendiko bidea luzea da, baina ederra.\n";

// This test needs no scratch directory, so it stands outside the fixture and checks for the tool
// itself.
TEST(CliHelpTest, EverySubcommandHasHelpWithExamples) {
    ASSERT_EQ(access(kToolPath, X_OK), 0) << kToolPath;
    struct Case {
        std::string command;
        std::string usage;
    };
    const Case cases[] = {
        {"--help", "Usage: lorvi COMMAND"},
        {"index --help", "Usage: lorvi index"},
        {"search -h", "Usage: lorvi search"},
        {"lemma --help", "Usage: lorvi lemma"},
        {"help search", "Usage: lorvi search"},
        {"delete --help", "Usage: lorvi delete"},
        {"stats --help", "Usage: lorvi stats"},
        {"compact --help", "Usage: lorvi compact"},
        {"rebuild --help", "Usage: lorvi rebuild"},
    };
    for (const Case& c : cases) {
        // The command goes through a shell, which splits "index --help" into two arguments.
        // Standard error is thrown away, so the help text has to arrive on standard output to be
        // found.
        const std::string command = std::string(kToolPath) + " " + c.command + " 2>/dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string out;
        char chunk[512];
        while (size_t got = fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, got);
        const int status = pclose(pipe);
        // Asking for help is a success with code 0, unlike a call without arguments, which shows a
        // usage text on standard error and ends with 2 in the next test.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.command;
        EXPECT_NE(out.find(c.usage), std::string::npos) << c.command << "\n" << out;
        EXPECT_NE(out.find("Examples:"), std::string::npos) << c.command;
    }
}

TEST_F(CliTest, BadUsageExitsWithTwoAndSaysWhy) {
    // Both files exist, so the refusals of commands that name them come from the other arguments,
    // or from "plainfile" standing where a directory is needed.
    write_file(path("a.txt"), kEtxeanText);
    write_file(path("plainfile"), "not a directory\n");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The messages are searched for as substrings, so a case may give just the telling part. The
    // cases run in order in one scratch directory and count on none of them creating "idx",
    // "missing-idx" or "no".
    const Case cases[] = {
        {{}, "Usage: lorvi COMMAND"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"index"}, "missing INDEX_DIR"},
        {{"index", "idx"}, "missing FILE"},
        {{"index", "--bogus", "idx", "a.txt"}, "unknown option '--bogus'"},
        {{"index", "--mime"}, "--mime needs a TYPE"},
        {{"index", "--mime", "text/htm", "idx", "a.txt"}, "--mime takes text/plain or text/html, not 'text/htm'"},
        {{"index", "--mime=application/pdf", "idx", "a.txt"}, "not 'application/pdf'"},
        {{"check"}, "missing INDEX_DIR"},
        {{"check", "missing-idx"}, "'missing-idx' holds no index"},
        {{"backup", "missing-idx"}, "missing INDEX_DIR or DEST"},
        {{"backup", "missing-idx", "copy"}, "holds no index"},
        {{"search"}, "missing INDEX_DIR"},
        {{"search", "idx"}, "missing QUERY"},
        {{"lemma"}, "missing TEXT"},
        {{"delete"}, "missing INDEX_DIR"},
        {{"delete", "idx"}, "missing URL"},
        {{"stats"}, "missing INDEX_DIR"},
        {{"stats", "--xml", "idx"}, "unknown option '--xml'"},
        {{"compact", "idx", "extra"}, "too many arguments"},
        {{"rebuild"}, "missing INDEX_DIR"},
        {{"delete", "missing-idx", "a.txt"}, "no index at 'missing-idx'"},
        {{"compact", "missing-idx"}, "no index at 'missing-idx'"},
        {{"index", "no/such/parent/idx", "a.txt"}, "its parent directory 'no/such/parent' does not exist"},
        {{"index", "plainfile", "a.txt"}, "'plainfile' is not a directory"},
        {{"search", "missing-idx", "etxe"}, "no index at 'missing-idx': the directory does not exist"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& arg : c.args) shown += arg + " ";
        const RunResult result = run(c.args);
        EXPECT_EQ(result.exit_code, 2) << shown << "\n" << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << shown << "\n" << result.err;
        // Standard output stays empty on bad usage, so a script that reads results never takes an
        // error text for one.
        EXPECT_EQ(result.out, "") << shown;
    }
    // Neither a failed index nor a search leaves a directory behind.
    EXPECT_FALSE(fs::exists(path("no")));
    EXPECT_FALSE(fs::exists(path("missing-idx")));
    // Several cases name "idx" together with a readable file and a wrong option. The options are
    // therefore judged before the index directory is made.
    EXPECT_FALSE(fs::exists(path("idx")));
}

TEST_F(CliTest, CheckAndBackupAnswerWithTheirExitCodes) {
    write_file(path("etxean.txt"), kEtxeanText);
    ASSERT_EQ(run({"index", "idx", "etxean.txt"}).exit_code, 0);
    RunResult checked = run({"check", "idx"});
    EXPECT_EQ(checked.exit_code, 0) << checked.err;
    EXPECT_EQ(checked.out, "idx: sound\n");
    EXPECT_EQ(checked.err, "");

    RunResult backup = run({"backup", "idx", "copy"});
    EXPECT_EQ(backup.exit_code, 0) << backup.err;
    // The copy is searched in place of the original, which shows that the backup is a complete
    // index of its own and not an addition to "idx".
    EXPECT_EQ(lines_of(run({"search", "copy", "etxe"}).out), std::vector<std::string>{"etxean.txt"});
    // A second backup to the same place is refused with 2 and does not overwrite the first.
    backup = run({"backup", "idx", "copy"});
    EXPECT_EQ(backup.exit_code, 2);
    EXPECT_NE(backup.err.find("'copy' exists already"), std::string::npos) << backup.err;

    // A page of noise in the copy: damaged, exit 1, the damage on stdout.
    // The fourth page of a new index holds records; noise on a database's
    // first page would keep the index from opening at all. The file's page
    // size is at byte 20 of its first page.
    {
        // Opening for both reading and writing keeps the existing contents; opening for writing
        // alone would truncate the file. The enclosing block closes the stream, so the noise is
        // written out before the check runs.
        std::fstream file(path("copy/lorvi.index"), std::ios::in | std::ios::out | std::ios::binary);
        std::uint32_t page_bytes = 0;
        file.seekg(20);
        file.read(reinterpret_cast<char*>(&page_bytes), sizeof page_bytes);
        // A failed read would leave 0 here, and then the loop would write nothing and the check
        // would find no damage.
        ASSERT_GE(page_bytes, 512u);
        // Pages count from 0, so the fourth starts at three page lengths: with pages of 4096
        // bytes, at offset 12288. This is why the report is expected to name "Page 3". The cast
        // widens the number before the multiplication.
        file.seekp(3 * static_cast<std::streamoff>(page_bytes));
        // The bytes run 13, 110, 207, 48 and so on, wrapping at 256. As 97 is odd, all 256 values
        // occur before the pattern repeats, and the noise is the same in every run.
        for (std::uint32_t i = 0; i < page_bytes; ++i) file.put(static_cast<char>(i * 97 + 13));
    }
    checked = run({"check", "copy"});
    EXPECT_EQ(checked.exit_code, 1) << checked.out << checked.err;
    EXPECT_NE(checked.err.find("damaged"), std::string::npos) << checked.err;
    EXPECT_NE(checked.out.find("Page 3"), std::string::npos) << checked.out;
}

TEST_F(CliTest, SearchNeverCreatesAnIndexInAnEmptyDirectory) {
    fs::create_directory(path("empty"));
    const RunResult result = run({"search", "empty", "etxe"});
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_NE(result.err.find("holds no lorvi.index"), std::string::npos) << result.err;
    // The refusal must come before anything is opened for writing, so that a mistyped directory is
    // left as it was.
    EXPECT_TRUE(fs::is_empty(path("empty")));
}

TEST_F(CliTest, IndexesFilesAndSearchFindsThemByPathInIndexingOrder) {
    write_file(path("docs/b.txt"), kEtxeanText);
    write_file(path("docs/a.txt"), std::string(kMendiText) + kEtxeanText);
    // b.txt is named before a.txt on purpose of the order checks: a result sorted by name would
    // put a.txt first and fail the "gaude" case.
    const RunResult indexed = run({"index", "idx", "docs/b.txt", "docs/a.txt"});
    ASSERT_EQ(indexed.exit_code, 0) << indexed.err;
    EXPECT_NE(indexed.err.find("indexed 2, failed 0"), std::string::npos) << indexed.err;
    // The summary goes to standard error; indexing prints nothing on standard output.
    EXPECT_EQ(indexed.out, "");
    EXPECT_TRUE(temporary_directory_is_empty());

    struct Case {
        std::string query;
        std::vector<std::string> urls;
    };
    const Case cases[] = {
        {"gaude", {"docs/b.txt", "docs/a.txt"}},       // URL as given, indexing order
        {"bidea", {"docs/a.txt"}},
        {"gaude bidea", {"docs/a.txt"}},               // every word must match
        {"zzqxwv", {}},                                // no hits is not an error
        {"1234 !?", {}},                               // a number that no document holds
    };
    for (const Case& c : cases) {
        const RunResult found = run({"search", "idx", c.query});
        EXPECT_EQ(found.exit_code, 0) << c.query << "\n" << found.err;
        // The comparison covers the order as well as the set of paths. A query without hits must
        // give no line at all and still exit with 0.
        EXPECT_EQ(lines_of(found.out), c.urls) << c.query;
    }
    // Several QUERY arguments are one query.
    EXPECT_EQ(lines_of(run({"search", "idx", "gaude", "bidea"}).out),
              std::vector<std::string>{"docs/a.txt"});
}

TEST_F(CliTest, SearchReadsTheQueryLanguageForgivinglyAndStrictlyOnRequest) {
    write_file(path("docs/b.txt"), kEtxeanText);
    write_file(path("docs/a.txt"), std::string(kMendiText) + kEtxeanText);
    ASSERT_EQ(run({"index", "idx", "docs/b.txt", "docs/a.txt"}).exit_code, 0);
    // An exclusion after INDEX_DIR is part of the query, not an option.
    EXPECT_EQ(lines_of(run({"search", "idx", "gaude", "-bidea"}).out), std::vector<std::string>{"docs/b.txt"});
    EXPECT_EQ(lines_of(run({"search", "idx", "gaude -bidea"}).out), std::vector<std::string>{"docs/b.txt"});
    EXPECT_EQ(lines_of(run({"search", "idx", "bidea OR zzqxwv"}).out), std::vector<std::string>{"docs/a.txt"});
    // One dash after INDEX_DIR is an exclusion, but two dashes are still read as an option there,
    // so a mistyped option is not silently searched for.
    const RunResult option = run({"search", "idx", "gaude", "--bidea"});
    EXPECT_EQ(option.exit_code, 2);
    EXPECT_NE(option.err.find("unknown option '--bidea'"), std::string::npos) << option.err;
    struct Case {
        std::string query;
        std::string message;
    };
    // Positions count characters from 1: in "gaude OR" the five letters and the space come first,
    // so 'OR' is at 7. The opening guillemet is written as a separate literal because the "e"
    // after it is a hexadecimal digit and would be taken into the escape.
    const Case malformed[] = {
        {"\"etxe gaude", "lorvi: malformed query: unbalanced quote: the phrase opened at character 1 is not closed\n"},
        {"(gaude", "lorvi: malformed query: unbalanced parenthesis: '(' at character 1 is not closed\n"},
        {"gaude OR", "lorvi: malformed query: 'OR' at character 7 needs a word, phrase or group on each side\n"},
        {"\xc2\xab" "etxe gaude", "lorvi: malformed query: unbalanced quote: the phrase opened at character 1 is not "
                                 "closed\n"},
    };
    for (const Case& c : malformed) {
        // The second round adds --count, which answers in another form. Strict reading has to
        // refuse the query there too, with the same message and nothing on standard output.
        for (bool ranked : {false, true}) {
            std::vector<std::string> arguments = {"search", "idx", c.query, "--strict"};
            if (ranked) arguments.push_back("--count");
            const RunResult refused = run(arguments);
            EXPECT_EQ(refused.exit_code, 2) << c.query;
            EXPECT_EQ(refused.err, c.message) << c.query;
            EXPECT_EQ(refused.out, "") << c.query;
        }
        /* Read as typed into a search box: the same documents as the query meant. */
        const RunResult forgiven = run({"search", "idx", c.query});
        EXPECT_EQ(forgiven.exit_code, 0) << c.query << ": " << forgiven.err;
        EXPECT_EQ(forgiven.err, "") << c.query;
        EXPECT_FALSE(forgiven.out.empty()) << c.query;
    }
    EXPECT_EQ(lines_of(run({"search", "idx", "gaude NOT bidea"}).out), std::vector<std::string>{"docs/b.txt"});
    // A dash with no word after it excludes nothing, so the results are those of the query without
    // it.
    EXPECT_EQ(lines_of(run({"search", "idx", "gaude -"}).out), lines_of(run({"search", "idx", "gaude"}).out));
    // The reading shows how a loose query was understood: NOT becomes a leading dash, and the
    // parenthesis that is never closed is dropped.
    const RunResult read = run({"search", "idx", "gaude NOT bidea (etxe", "--json"});
    EXPECT_NE(read.out.find("\"reading\": \"gaude -bidea etxe\""), std::string::npos) << read.out;
    // The "--" ends the options, so that "-gaude" reaches the query even in strict mode. A query
    // that only excludes has nothing to select from and is refused.
    const RunResult exclusions = run({"search", "idx", "--strict", "--", "-gaude"});
    EXPECT_EQ(exclusions.exit_code, 2);
    EXPECT_NE(exclusions.err.find("only exclusions"), std::string::npos) << exclusions.err;
    EXPECT_NE(run({"search", "--help"}).out.find("Query syntax:"), std::string::npos);
}

/* The ranked form: a page by relevance with score, date and title, the
 * count alone, snippets with the matched words in brackets, and JSON. */
TEST_F(CliTest, RankedSearchCountsPagesAndMarksSnippets) {
    write_file(path("docs/b.txt"), kEtxeanText);
    // This document holds three forms of "etxe" and is indexed second, the other holds one and is
    // indexed first. Relevance and indexing order thus give opposite results, and each check below
    // can tell which was used.
    write_file(path("docs/a.txt"), std::string(kMendiText) + "Etxea, etxean eta etxera.\n");
    ASSERT_EQ(run({"index", "idx", "docs/b.txt", "docs/a.txt"}).exit_code, 0);

    const RunResult counted = run({"search", "idx", "etxe", "--count"});
    EXPECT_EQ(counted.exit_code, 0) << counted.err;
    // Documents are counted and not occurrences: the two files hold four forms of the word between
    // them.
    EXPECT_EQ(counted.out, "2\n");

    const RunResult ranked = run({"search", "idx", "etxe", "--ranked"});
    EXPECT_EQ(ranked.exit_code, 0) << ranked.err;
    const std::vector<std::string> lines = lines_of(ranked.out);
    ASSERT_EQ(lines.size(), 2u) << ranked.out;
    // The URL is the part before the first tab. The columns after it are left unchecked, so a
    // change in scores doesn't break the test.
    EXPECT_EQ(lines[0].substr(0, lines[0].find('\t')), "docs/a.txt");   // three forms of etxe against one
    EXPECT_EQ(lines[1].substr(0, lines[1].find('\t')), "docs/b.txt");

    const RunResult paged = run({"search", "idx", "etxe", "--limit", "1", "--offset", "1"});
    // By relevance the list is a.txt, b.txt, and skipping one leaves b.txt. In indexing order the
    // same page would hold a.txt, so the paging is shown to follow relevance. The line is the bare
    // URL, without further columns.
    EXPECT_EQ(lines_of(paged.out), std::vector<std::string>{"docs/b.txt"});

    /* The order names of the API and of HTTP; "index" is read too. */
    for (const char* order : {"indexed", "index"}) {
        const RunResult filed = run({"search", "idx", "etxe", "--order", order});
        EXPECT_EQ(filed.exit_code, 0) << filed.err;
        const std::vector<std::string> in_order = lines_of(filed.out);
        ASSERT_EQ(in_order.size(), 2u) << filed.out;
        EXPECT_EQ(in_order[0].substr(0, in_order[0].find('\t')), "docs/b.txt") << order;
    }
    // Naming the order is enough to get the ranked form: the output equals that of --ranked, byte
    // for byte.
    EXPECT_EQ(run({"search", "idx", "etxe", "--order", "relevance"}).out, ranked.out);
    const RunResult bad_order = run({"search", "idx", "etxe", "--order", "oldest"});
    EXPECT_EQ(bad_order.exit_code, 2);
    EXPECT_NE(bad_order.err.find("order must be relevance, newest or indexed, not 'oldest'"), std::string::npos)
        << bad_order.err;

    const RunResult snippets = run({"search", "idx", "gaude", "--snippets"});
    EXPECT_NE(snippets.out.find("Gaur etxean [gaude], eta bihar mendira joango gara."), std::string::npos)
        << snippets.out;

    const RunResult json = run({"search", "idx", "bidea", "--json", "--snippets"});
    EXPECT_EQ(json.exit_code, 0) << json.err;
    EXPECT_NE(json.out.find("\"total\": 1"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"url\": \"docs/a.txt\""), std::string::npos) << json.out;
    // A mark is a start and an end, the end not included. "Mendiko " takes positions 0 to 7, so
    // "bidea" covers 8 to 12 and the pair is 8, 13.
    EXPECT_NE(json.out.find("\"marks\": [[8, 13]]"), std::string::npos) << json.out;

    const RunResult bad = run({"search", "idx", "etxe", "--limit", "many"});
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_NE(bad.err.find("needs a number"), std::string::npos) << bad.err;
    const RunResult bad_date = run({"search", "idx", "etxe", "--from", "atzo"});
    EXPECT_EQ(bad_date.exit_code, 2);
    EXPECT_NE(bad_date.err.find("needs a date"), std::string::npos) << bad_date.err;
    /* Dates as indexing reads them, offsets included. */
    const RunResult offset_date = run({"search", "idx", "etxe", "--to", "2024-05-17T10:30:00+02:00", "--count"});
    EXPECT_EQ(offset_date.exit_code, 0) << offset_date.err;
    // A document without a date never falls within a date limit. The count is still printed, as 0,
    // and the exit code is that of a success.
    EXPECT_EQ(offset_date.out, "0\n"); /* both undated */
}

/* delete tells removed (0) from absent (1); stats counts what is there, as
 * lines or as JSON; compact and rebuild keep every answer. */
TEST_F(CliTest, DeleteStatsCompactAndRebuild) {
    write_file(path("b.txt"), kEtxeanText);
    write_file(path("a.txt"), std::string(kMendiText) + kEtxeanText + "Itsasoa urdina da.\n");
    write_file(path("c.txt"), kMendiText);
    ASSERT_EQ(run({"index", "idx", "b.txt", "a.txt", "c.txt"}).exit_code, 0);
    // The identifiers run b.txt 1, a.txt 2, c.txt 3, and indexing b.txt again gives it 4 and
    // retires 1. Once a.txt is deleted, identifiers 1 and 2 are the removed ones, which leaves two
    // documents and 4 as the last identifier.
    ASSERT_EQ(run({"index", "idx", "b.txt"}).exit_code, 0); // replaced

    const RunResult removed = run({"delete", "idx", "a.txt"});
    EXPECT_EQ(removed.exit_code, 0) << removed.err;
    // The first name was deleted just above and the second never existed. Both are reported, so an
    // absent URL does not stop the reading of the rest.
    const RunResult partly = run({"delete", "idx", "-"}, "a.txt\nnone.txt\n");
    EXPECT_EQ(partly.exit_code, 1);
    EXPECT_NE(partly.err.find("no document with the URL 'a.txt'"), std::string::npos) << partly.err;
    EXPECT_NE(partly.err.find("'none.txt'"), std::string::npos) << partly.err;
    EXPECT_EQ(lines_of(run({"search", "idx", "gaude"}).out), std::vector<std::string>{"b.txt"});
    EXPECT_EQ(lines_of(run({"search", "idx", "bidea"}).out), std::vector<std::string>{"c.txt"});

    const RunResult json = run({"stats", "--json", "idx"});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    /* The trigram postings of the removed and replaced documents wait in
     * their segment for a merge; a compaction purges them. */
    for (const char* field : {"\"documents\": 2,", "\"removed_identifiers\": 2,", "\"last_identifier\": 4,",
                              "\"formdb\": ", "\"trigramseg\": ", "\"log_bytes\": "})
        EXPECT_NE(json.out.find(field), std::string::npos) << field << "\n" << json.out;
    const RunResult lines = run({"stats", "idx"});
    ASSERT_EQ(lines.exit_code, 0) << lines.err;
    EXPECT_NE(lines.out.find("documents            2\n"), std::string::npos) << lines.out;

    /* compact says what it purged: what stats counted just before. */
    auto number = [](const std::string& json, const std::string& field) {
        const size_t at = json.find("\"" + field + "\": ");
        return at == std::string::npos ? std::string("?") : json.substr(at + field.size() + 4,
                                                                          json.find(',', at) - at - field.size() - 4);
    };
    // The figures have to be taken before compact runs, because it sets them to zero. The check
    // below first makes sure that there are stale links, so that the purge message is compared
    // with a number other than 0.
    const std::string counted = run({"stats", "--json", "idx"}).out;
    EXPECT_NE(number(counted, "stale_lemma_links"), "0") << counted; /* a.txt alone held "Itsasoa urdina" */
    const RunResult compacted = run({"compact", "idx"});
    EXPECT_NE(compacted.err.find("purged " + number(counted, "removed_records") + " records and " +
                                 number(counted, "stale_lemma_links") + " stale lemma links"),
              std::string::npos)
        << compacted.err << counted;

    // The index is already compact here, so the loop also shows that a further compaction changes
    // no answer. Each command is judged by fresh stats and searches and not by its own message.
    for (const char* command : {"compact", "rebuild"}) {
        const RunResult done = run({command, "idx"});
        EXPECT_EQ(done.exit_code, 0) << command << "\n" << done.err;
        const std::string after = run({"stats", "--json", "idx"}).out;
        for (const char* field : {"\"removed_identifiers\": 0,", "\"removed_records\": 0,", "\"stale_lemma_links\": 0,"})
            EXPECT_NE(after.find(field), std::string::npos) << command << " " << field << "\n" << after;
        EXPECT_EQ(lines_of(run({"search", "idx", "gaude"}).out), std::vector<std::string>{"b.txt"}) << command;
        // b.txt, indexed again last, comes after c.txt
        EXPECT_EQ(lines_of(run({"search", "idx", "mendi"}).out), (std::vector<std::string>{"c.txt", "b.txt"}))
            << command;
    }
    // The last identifier was 4 and is now 6, with two documents in the index: numbering goes on
    // from where it was and does not begin again at 1.
    EXPECT_NE(run({"stats", "--json", "idx"}).out.find("\"last_identifier\": 6,"), std::string::npos);
    EXPECT_TRUE(temporary_directory_is_empty());
}

TEST_F(CliTest, ProgressBarOnlyOnATerminal) {
    write_file(path("one.txt"), kEtxeanText);
    write_file(path("two.txt"), kMendiText);
    // Standard error on a pseudo-terminal: the bar is drawn with carriage returns.
    int terminal = -1;
    // The child gets the new terminal as standard input, output and error at once, so what is read
    // from it below is both output streams mixed. This is why the test can't use start(), which
    // sends them to files.
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (chdir(scratch_.c_str()) != 0) _exit(127);
        setenv("TMPDIR", (scratch_ / "tmp").c_str(), 1);
        // execl takes a variable number of arguments, so the closing null must be given the type
        // of a pointer explicitly.
        execl(kToolPath, kToolPath, "index", "idx", "one.txt", "two.txt", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string shown;
    char chunk[512];
    // Reading comes before the wait, because a tool whose terminal buffer is full would stop and
    // never exit. On Linux the read fails, instead of returning 0, once the child has closed its
    // side; the loop ends on either.
    for (ssize_t got; (got = read(terminal, chunk, sizeof chunk)) > 0;) shown.append(chunk, got);
    close(terminal);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
    EXPECT_NE(shown.find('\r'), std::string::npos) << shown;
    // This is the bar's last state, so it must be drawn once more when the final file is done.
    EXPECT_NE(shown.find("2/2 files"), std::string::npos) << shown;
    EXPECT_NE(shown.find("MB/s"), std::string::npos) << shown;
    EXPECT_NE(shown.find("left"), std::string::npos) << shown;
    EXPECT_NE(shown.find("indexed 2, failed 0"), std::string::npos) << shown;

    // The same run with standard error in a file draws no bar.
    const RunResult piped = run({"index", "idx2", "one.txt", "two.txt"});
    EXPECT_EQ(piped.exit_code, 0);
    EXPECT_EQ(piped.err.find('\r'), std::string::npos) << piped.err;
    // The word "files" belongs to the bar, so its absence shows that not even a single state of it
    // was printed.
    EXPECT_EQ(piped.err.find("files"), std::string::npos) << piped.err;
}

TEST_F(CliTest, InflectedFormsMatchTheirLemma) {
    write_file(path("etxean.txt"), "Gaur etxean gaude.\n");
    write_file(path("mendira.txt"), "Bihar mendira goaz.\n");
    ASSERT_EQ(run({"index", "idx", "etxean.txt", "mendira.txt"}).exit_code, 0);
    // Each query is a dictionary form that neither text contains as a word, and each finds only
    // its own document.
    EXPECT_EQ(lines_of(run({"search", "idx", "etxe"}).out), std::vector<std::string>{"etxean.txt"});
    EXPECT_EQ(lines_of(run({"search", "idx", "mendi"}).out), std::vector<std::string>{"mendira.txt"});
}

/* The transducer is read where it lies in the library: a search needs no
 * temporary directory, and one that does not exist changes nothing. */
TEST_F(CliTest, SearchNeedsNoTemporaryDirectory) {
    write_file(path("etxean.txt"), "Gaur etxean gaude.\n");
    ASSERT_EQ(run({"index", "idx", "etxean.txt"}).exit_code, 0);
    // The directory is removed only after indexing, and TMPDIR goes on naming it. This remove
    // takes away only an empty directory and throws otherwise, so indexing must have left nothing
    // in it.
    fs::remove(scratch_ / "tmp");
    // "etxeak" is not in the text. It matches "etxean" only if the query is analysed to its lemma,
    // so the transducer has to be at work in this run.
    const RunResult found = run({"search", "idx", "etxeak"});
    EXPECT_EQ(found.exit_code, 0) << found.err;
    EXPECT_EQ(lines_of(found.out), std::vector<std::string>{"etxean.txt"});
    EXPECT_FALSE(fs::exists(scratch_ / "tmp"));
}

TEST_F(CliTest, EachBadFileIsNamedWithItsReasonAndTheRestIsIndexed) {
    write_file(path("good.txt"), kEtxeanText);
    fs::create_directory(path("adirectory"));
    // The length is given because the literal holds a NUL, at which the string would otherwise end
    // after 6 bytes. The six letters before it take offsets 0 to 5, hence the offset 6 in the
    // expected reason.
    write_file(path("nul.txt"), std::string("etxean\0gaude\n", 13));
    // The byte after "etxe", at offset 4, opens a longer UTF-8 sequence, but a space follows in
    // place of a continuation byte.
    write_file(path("latin1.txt"), "etxe\xe9 gaude\n");
    write_file(path("empty.txt"), "");
    // The page has words in its title and its script but none in its body, and neither of the two
    // counts as visible text.
    write_file(path("no-text.html"), "<html><head><title>Etxea</title><script>etxean()</script></head><body></body>");
    write_file(path("unknown-charset.html"), "<meta charset=\"x-no-such-set\"><p>Etxean gaude.</p>");
    write_file(path("bar|in-name.txt"), kMendiText);
    write_file(path("locked.txt"), kMendiText);
    chmod(path("locked.txt").c_str(), 0);
    // Root can read a file of mode 0, so the case of the locked file would not fail there and is
    // left out.
    const bool root_reads_anything = geteuid() == 0;

    struct Case {
        std::vector<std::string> extra_args;
        std::string file;
        std::string reason;
    };
    // The /proc entry can be opened, but reading from its start fails, so it covers an error that
    // appears after a successful open. The name with '|' belongs to a readable file with good
    // text: only its path is refused.
    const Case cases[] = {
        {{}, "missing.txt", "cannot read the file: No such file or directory"},
        {{}, "locked.txt", "cannot read the file: Permission denied"},
        {{}, "/proc/self/mem", "cannot read the file: Input/output error"},
        {{}, "-", "is a directory, not a file"}, /* a folder named on standard input is not walked */
        {{}, "nul.txt", "is not valid text: it holds a NUL byte at offset 6"},
        {{}, "latin1.txt", "is not valid text: it is not UTF-8 (first bad byte at offset 4)"},
        {{}, "empty.txt", "is empty"},
        {{}, "no-text.html", "was refused by the library as text/html: the page has no visible text"},
        {{}, "unknown-charset.html",
         "was refused by the library as text/html: the page is in the character set \"x-no-such-set\""},
        {{}, "bar|in-name.txt", "cannot be indexed under this path: a search would return it only up to its first '|'"},
    };
    for (const Case& c : cases) {
        if (c.file == "locked.txt" && root_reads_anything) continue;
        // Each case starts without an index, so the summary and the search that follow speak of
        // this run alone.
        fs::remove_all(path("idx"));
        std::vector<std::string> args = {"index"};
        args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
        const bool good_too = c.extra_args.empty();
        args.push_back("idx");
        // The good file is named before the bad one, and the search at the end of the loop must
        // still find it after the failure.
        if (good_too) args.push_back("good.txt");
        args.push_back(c.file);
        // In the "-" case the name comes from standard input, and the report has to carry that
        // name and not the dash.
        const std::string named = c.file == "-" ? "adirectory" : c.file;
        const RunResult result = run(args, c.file == "-" ? named + "\n" : "");
        // Code 1 means that the run was valid but some file failed; wrong usage gives 2.
        EXPECT_EQ(result.exit_code, 1) << c.file << "\n" << result.err;
        EXPECT_NE(result.err.find("lorvi: " + named + ": " + c.reason), std::string::npos)
            << c.file << "\n" << result.err;
        EXPECT_NE(result.err.find(good_too ? "indexed 1, failed 1" : "indexed 0, failed 1"),
                  std::string::npos)
            << c.file << "\n" << result.err;
        if (good_too) {
            EXPECT_EQ(lines_of(run({"search", "idx", "gaude"}).out),
                      std::vector<std::string>{"good.txt"})
                << c.file;
        }
    }
}

TEST_F(CliTest, HtmlPagesInTheirOwnCharacterSetAreIndexed) {
    /* Latin-1 bytes: declared, and undeclared (read as windows-1252). */
    write_file(path("declared.html"), "<meta charset=\"iso-8859-1\"><title>Caf\xe9</title><p>Etxean gaude.</p>");
    write_file(path("undeclared.html"), "<p>Mendira goaz, caf\xe9 hartzera.</p>");
    const RunResult result = run({"index", "idx", "declared.html", "undeclared.html"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(lines_of(run({"search", "idx", "etxe"}).out), std::vector<std::string>{"declared.html"});
    EXPECT_EQ(lines_of(run({"search", "idx", "mendi"}).out), std::vector<std::string>{"undeclared.html"});
}

TEST_F(CliTest, DashReadsPathsFromStandardInput) {
    write_file(path("one.txt"), kEtxeanText);
    write_file(path("two.txt"), kEtxeanText);
    write_file(path("three.txt"), kEtxeanText);
    // Paths from stdin take the place of the '-' among the arguments; blank lines are skipped.
    const RunResult result = run({"index", "idx", "three.txt", "-"}, "two.txt\n\none.txt\n");
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.err.find("indexed 3, failed 0"), std::string::npos) << result.err;
    EXPECT_EQ(lines_of(run({"search", "idx", "gaude"}).out),
              (std::vector<std::string>{"three.txt", "two.txt", "one.txt"}));

    // A missing path read from stdin is reported like one from the arguments.
    const RunResult partly = run({"index", "idx", "-"}, "one.txt\nnone.txt\n");
    EXPECT_EQ(partly.exit_code, 1);
    EXPECT_NE(partly.err.find("lorvi: none.txt: cannot read the file"), std::string::npos) << partly.err;
}

TEST_F(CliTest, MimeTypeFollowsTheFileNameUnlessForced) {
    // "zurixka" only appears inside a tag: HTML extraction drops it, plain text keeps it.
    const std::string html =
        "<html><head><title>Etxea</title></head>\n"
        "<body><p class=\"zurixka\">Etxean gaude.</p></body></html>\n";
    struct Case {
        std::string file;
        std::vector<std::string> extra_args;
        bool read_as_html;
    };
    // The ending is compared without regard to case, and only the last one counts: "page.html.txt"
    // is plain text, and so is an ending that merely begins like an HTML one. --mime wins over the
    // name in both directions and in both spellings.
    const Case cases[] = {
        {"page.html", {}, true},
        {"PAGE.HTM", {}, true},
        {"page.html.txt", {}, false},
        {"page.xhtml5", {}, false},
        {"forced.txt", {"--mime", "text/html"}, true},
        {"forced.html", {"--mime=text/plain"}, false},
    };
    for (const Case& c : cases) {
        // The index is removed because a page read as plain text in one case would still answer
        // "zurixka" in the next.
        fs::remove_all(path("idx"));
        write_file(path(c.file), html);
        std::vector<std::string> args = {"index"};
        args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
        args.push_back("idx");
        args.push_back(c.file);
        const RunResult indexed = run(args);
        ASSERT_EQ(indexed.exit_code, 0) << c.file << "\n" << indexed.err;
        const std::vector<std::string> tag_word_hits = lines_of(run({"search", "idx", "zurixka"}).out);
        EXPECT_EQ(tag_word_hits.empty(), c.read_as_html) << c.file;
        // The visible word must be found either way. Without this check, an empty result above
        // could also mean that the file was not indexed at all.
        EXPECT_EQ(lines_of(run({"search", "idx", "gaude"}).out), std::vector<std::string>{c.file});
    }
}

TEST_F(CliTest, LemmaPrintsWordTabKeyForArgumentsAndStandardInput) {
    const RunResult from_args = run({"lemma", "etxean", "etxe", "zzqxwv"});
    ASSERT_EQ(from_args.exit_code, 0) << from_args.err;
    const std::vector<std::string> lines = lines_of(from_args.out);
    // The loop uses each line's position to look up a word in an array of three, so a different
    // count has to stop the test here.
    ASSERT_EQ(lines.size(), 3u);
    std::vector<std::string> keys;
    const char* words[] = {"etxean", "etxe", "zzqxwv"};
    for (size_t i = 0; i < lines.size(); ++i) {
        const size_t tab = lines[i].find('\t');
        ASSERT_NE(tab, std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].substr(0, tab), words[i]);
        keys.push_back(lines[i].substr(tab + 1));
        EXPECT_FALSE(keys.back().empty());
    }
    EXPECT_EQ(keys[0], keys[1]) << "an inflected form shares its lemma's key";
    EXPECT_EQ(keys[2], "zzqxwv") << "an unknown word is its own key";

    const RunResult from_stdin = run({"lemma", "-"}, "etxean\netxe\nzzqxwv\n");
    EXPECT_EQ(from_stdin.exit_code, 0) << from_stdin.err;
    // Both ways of giving the words must print the same bytes, not just the same keys.
    EXPECT_EQ(from_stdin.out, from_args.out);

    // The temporary transducer file is gone afterwards.
    EXPECT_TRUE(temporary_directory_is_empty());
}

/* A word in lower case by Unicode's rules, as GLib gives it. */
std::string library_lower(const std::string& word) {
    // GLib returns a new string that the caller must release with g_free, so it is copied first.
    // The word must be valid UTF-8. The length is passed in bytes, not characters.
    char* lower = g_utf8_strdown(word.data(), static_cast<gssize>(word.size()));
    std::string out(lower);
    g_free(lower);
    return out;
}

TEST_F(CliTest, LemmaSplitsTextsIntoWordsAsQueriesAre) {
    const RunResult split = run({"lemma", "etxean gaude", "datu-taulak, F5 Iru\xc3\xb1" "ean"});
    ASSERT_EQ(split.exit_code, 0) << split.err;
    std::vector<std::string> words;
    for (const std::string& line : lines_of(split.out)) words.push_back(line.substr(0, line.find('\t')));
    // Each argument may hold several words. The hyphen inside "datu-taulak" stays part of the word
    // while the comma after it is dropped, and the words are printed as typed, with their
    // capitals.
    EXPECT_EQ(words, (std::vector<std::string>{"etxean", "gaude", "datu-taulak", "F5", "Iru\xc3\xb1" "ean"}));
    const RunResult keys = run({"lemma", "datu-taulak", "F5", "Iru\xc3\xb1" "ea"});
    // Some keys end in '+' and others, such as "f5", are just the word in lower case. The sign is
    // part of the key, so keys have to be compared whole.
    EXPECT_EQ(keys.out, "datu-taulak\tdatu-taula+\nF5\tf5\nIru\xc3\xb1" "ea\tiru\xc3\xb1" "ea+\n");
    // The text begins with a dash, so "--" is needed to keep it from being read as an option.
    EXPECT_EQ(run({"lemma", "--", "-.,"}).out, "") << "a text without words prints nothing";
    /* Every script's letters make whole words, and so do numbers with
     * points or commas and dotted names. */
    const RunResult scripts = run({"lemma", "Dvo\xc5\x99\xc3\xa1k \xc5\xa0koda \xce\x9b\xce\x9f\xce\x93\xce\x9f\xce\xa3 7.4 3,5 Node.js \xe2\x82\xac"});
    // The last item of the text is a lone symbol and gives no line. One expected key is computed
    // with GLib, because the lower case of a letter can depend on its place in the word.
    EXPECT_EQ(scripts.out, "Dvo\xc5\x99\xc3\xa1k\tdvo\xc5\x99\xc3\xa1k\n\xc5\xa0koda\t\xc5\xa1koda\n"
                           "\xce\x9b\xce\x9f\xce\x93\xce\x9f\xce\xa3\t" + library_lower("\xce\x9b\xce\x9f\xce\x93\xce\x9f\xce\xa3") +
                           "\n7.4\t7.4\n3,5\t3,5\nNode.js\tnode.js\n");
}

/* The counts of a walk's closing line, without its seconds: "added 1,
 * changed 0, removed 0, unchanged 0, failed 0"; "" when there is none. */
std::string walk_counts(const std::string& err) {
    // The search runs from the end, so messages about single files that come before the closing
    // line can't be taken for it.
    const size_t at = err.rfind("added ");
    if (at == std::string::npos) return "";
    const size_t failed = err.find("failed ", at);
    // The comma after the last count ends the result and cuts off the seconds. Without such a
    // comma the rest of the text is returned, which then fails the comparison.
    const size_t end = err.find(',', failed);
    return err.substr(at, end - at);
}

TEST_F(CliTest, AWalkedFolderGetsItsWebAddressesAndEndsWithOneLine) {
    write_file(path("gunea/index.html"), "<title>Hasiera</title><p>Gaur etxean gaude.</p>");
    write_file(path("gunea/albisteak/bi hitz.html"), "<title>Albistea</title><p>Bihar etxean.</p>");
    // The image is given a searchable word as its contents. It must be passed over without being
    // counted as failed, and the search below must not find it.
    write_file(path("gunea/irudia.png"), "etxean");
    const RunResult first = run({"index", "idx", "gunea", "--base-url", "https://adibidea.eus", "--source", "gunea"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(walk_counts(first.err), "added 2, changed 0, removed 0, unchanged 0, failed 0") << first.err;
    EXPECT_EQ(lines_of(first.err).size(), 1u) << first.err;
    // The base address has no closing slash, so one is put between it and the path, which starts
    // below the walked folder. The space in the file name becomes %20.
    EXPECT_EQ(lines_of(run({"search", "idx", "etxe"}).out),
              (std::vector<std::string>{"https://adibidea.eus/albisteak/bi%20hitz.html", "https://adibidea.eus/index.html"}));
    const RunResult json = run({"search", "--json", "idx", "gaude"});
    EXPECT_NE(json.out.find("\"title\": \"Hasiera\", \"source\": \"gunea\""), std::string::npos) << json.out;

    fs::remove(path("gunea/index.html"));
    // The second walk uses the same base address and source. It notices that a page is gone by
    // comparing the folder with what the index holds, and removes that document without being told
    // to.
    const RunResult second = run({"index", "idx", "gunea", "--base-url", "https://adibidea.eus", "--source", "gunea"});
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(walk_counts(second.err), "added 0, changed 0, removed 1, unchanged 1, failed 0") << second.err;

    struct Case {
        std::vector<std::string> args;
        std::string message;
    } const usage[] = {
        {{"index", "idx", "gunea", "--base-url"}, "--base-url needs a URL"},
        {{"index", "idx", "gunea", "good.txt", "--base-url", "https://a.eus/"}, "--base-url goes with one DIR and no FILE"},
        {{"index", "idx", "gunea", "--include"}, "--include needs a GLOB"},
    };
    for (const Case& c : usage) {
        const RunResult refused = run(c.args);
        EXPECT_EQ(refused.exit_code, 2) << refused.err;
        EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
    }
}

TEST_F(CliTest, ThePathsOfOneFileAreOneDocument) {
    write_file(path("etxe.txt"), kEtxeanText);
    write_file(path("azpi/mendi.txt"), kMendiText);
    // The temporary directory may be reached through a symbolic link, so the absolute path is
    // resolved before it is handed to the tool.
    const std::string absolute = fs::canonical(scratch_).string();
    // Four of the five spellings lead to etxe.txt. Each is indexed in a run of its own, so the
    // paths have to be brought to one form for a later run to replace the document of an earlier
    // one.
    for (const std::string& given : {std::string("etxe.txt"), std::string("./etxe.txt"), absolute + "/etxe.txt",
                                     std::string("azpi/../etxe.txt"), std::string("azpi//mendi.txt")}) {
        const RunResult indexed = run({"index", "idx", given});
        EXPECT_EQ(indexed.exit_code, 0) << given << "\n" << indexed.err;
    }
    EXPECT_EQ(lines_of(run({"search", "idx", "gaude"}).out), std::vector<std::string>{"etxe.txt"});
    EXPECT_EQ(lines_of(run({"search", "idx", "bidea"}).out), std::vector<std::string>{"azpi/mendi.txt"});
    // A folder without --base-url: its path joined with each file's.
    const RunResult walked = run({"index", "idx", "./azpi/"});
    EXPECT_EQ(walk_counts(walked.err), "added 1, changed 0, removed 0, unchanged 0, failed 0") << walked.err;
    EXPECT_EQ(lines_of(run({"search", "idx", "bidea"}).out), std::vector<std::string>{"azpi/mendi.txt"});
}

TEST_F(CliTest, UnreadableFilesAndFoldersAreNamedAndKeepTheirDocuments) {
    write_file(path("gunea/irakurgarria.txt"), kEtxeanText);
    write_file(path("gunea/itxia.txt"), "Itxitako fitxategia gaude.\n");
    write_file(path("gunea/karpeta/barruan.txt"), "Karpeta itxiaren barruan gaude.\n");
    // The files have to be in place before this call, so that they pass to the account that will
    // read them.
    run_without_root();
    const RunResult first = run({"index", "idx", "gunea", "--base-url", "https://a.eus/"});
    // Code 127 under the other account means that the tool could not be executed there, for
    // instance because it lies in a private directory. Without a change of account the same code
    // is a real failure and is not skipped.
    if (run_as_ != 0 && first.exit_code == 127) {
        GTEST_SKIP() << "the account without root may not run " << kToolPath;
    }
    ASSERT_EQ(walk_counts(first.err), "added 3, changed 0, removed 0, unchanged 0, failed 0") << first.err;
    ASSERT_EQ(chmod(path("gunea/itxia.txt").c_str(), 0), 0);
    ASSERT_EQ(chmod(path("gunea/karpeta").c_str(), 0), 0);
    const RunResult second = run({"index", "idx", "gunea", "--base-url", "https://a.eus/"});
    EXPECT_EQ(second.exit_code, 1) << second.err;
    // The closed folder counts as one failure, whatever it holds, and the closed file as the
    // other. Nothing is counted as removed: a document whose file can't be seen is not taken for
    // one whose file is gone.
    EXPECT_EQ(walk_counts(second.err), "added 0, changed 0, removed 0, unchanged 1, failed 2") << second.err;
    EXPECT_NE(second.err.find("gunea/itxia.txt: cannot read the file: Permission denied"), std::string::npos)
        << second.err;
    EXPECT_NE(second.err.find("gunea/karpeta: cannot read the folder: Permission denied"), std::string::npos)
        << second.err;
    // All three texts contain "gaude", so this shows that the two documents that could not be read
    // again are still there to be found.
    EXPECT_EQ(lines_of(run({"search", "idx", "gaude"}).out).size(), 3u);
}

TEST_F(CliTest, KilledWalksAreFinishedByTheNextRun) {
    constexpr int kFiles = 1500;
    const auto write_site = [&](int generation) {
        for (int i = 0; i < kFiles; ++i) {
            // Each generation changes a third of the pages and leaves out a tenth.
            const std::string name = path("gunea/" + std::to_string(i % 10) + "/orria" + std::to_string(i) + ".html");
            // The pages left out share their last digit, and so their folder: folder 9 in
            // generation 1, folder 8 in generation 2. The next generation writes them again, so
            // that walks meet removals and returns. Removing a file that was never written is not
            // an error.
            if ((i + generation) % 10 == 0) {
                fs::remove(name);
                continue;
            }
            // A page outside the current third goes back to version 0, so its text also changes if
            // it was in the third before. Page 1 has version 1 in generation 1, 0 in generations 2
            // and 3, and 4 in generation 4.
            const int version = (i % 3 == generation % 3) ? generation : 0;
            write_file(name, "<title>Orria " + std::to_string(i) + "</title><p>Etxean gaude, orria" +
                                 std::to_string(i) + " bertsioa" + std::to_string(version) + ".</p>");
        }
    };
    const std::vector<std::string> walk = {"index", "idx", "gunea", "--base-url", "https://a.eus/"};
    int killed_runs = 0;
    for (int generation = 1; generation <= 4; ++generation) {
        write_site(generation);
        // The delays stop the tool at different stages, and each run starts from whatever the
        // killed one before it left in the index.
        for (int delay_ms : {40, 150, 400}) {
            const pid_t child = start(walk);
            usleep(static_cast<useconds_t>(delay_ms) * 1000);
            // If the tool has already ended, its process number stays taken until finish()
            // collects it, so the signal can't reach another process.
            kill(child, SIGKILL);
            if (finish(child).exit_code == -1) ++killed_runs;
        }
        // The counts of this run are not checked, since they depend on how far the killed runs had
        // come. The run after it must find nothing left to do: 1500 pages less 150 gives 1350
        // unchanged.
        const RunResult finishing = run(walk);
        ASSERT_EQ(finishing.exit_code, 0) << generation << "\n" << finishing.err;
        const RunResult again = run(walk);
        const std::string expected = "added 0, changed 0, removed 0, unchanged " + std::to_string(kFiles - kFiles / 10) +
                                     ", failed 0";
        EXPECT_EQ(walk_counts(again.err), expected) << generation;
        EXPECT_EQ(lines_of(run({"search", "idx", "gaude"}).out).size(), static_cast<size_t>(kFiles - kFiles / 10));
        for (int i : {0, 1, 2, 7, 1234}) {
            const bool present = (i + generation) % 10 != 0;
            const int version = (i % 3 == generation % 3) ? generation : 0;
            // The query asks for the page's number and its version together, so a document left
            // over from an earlier generation would not match. Of the pages sampled, page 7 is the
            // absent one in generation 3, where 7 + 3 is 10, and the result must then be empty.
            const std::vector<std::string> urls = lines_of(
                run({"search", "idx", "orria" + std::to_string(i), "bertsioa" + std::to_string(version)}).out);
            const std::string url = "https://a.eus/" + std::to_string(i % 10) + "/orria" + std::to_string(i) + ".html";
            EXPECT_EQ(urls, present ? std::vector<std::string>{url} : std::vector<std::string>{})
                << generation << " " << i;
        }
        EXPECT_EQ(run({"check", "idx"}).exit_code, 0) << generation;
    }
    // On a fast machine every walk might end before its signal arrives, and the checks above would
    // pass without any interrupted run.
    EXPECT_GT(killed_runs, 0) << "no run was killed before it ended: the kills tested nothing";
}

TEST_F(CliTest, IndexRefusesADirectoryOfOtherFilesUnlessAskedToMakeTheIndexThere) {
    write_file(path("documents/letter.txt"), "Kaixo.");
    write_file(path("etxean.txt"), "Etxean gaude.");
    RunResult refused = run({"index", "documents", "etxean.txt"});
    EXPECT_EQ(refused.exit_code, 2);
    // The refusal must leave the directory without an index file, and the message names the option
    // that allows making one there.
    EXPECT_NE(refused.err.find("LORVI_ERROR_NOT_AN_INDEX"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("--create-in-existing"), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(path("documents/lorvi.index")));
    RunResult made = run({"index", "--create-in-existing", "documents", "etxean.txt"});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    // The index now lies beside the letter, and the search returns just the file that was named
    // for indexing.
    EXPECT_EQ(run({"search", "documents", "etxe"}).out, "etxean.txt\n");
}

/* A run onto a small disk stops at the first full-disk failure with a few
 * lines that say so; once there is room the index checks sound and a second
 * run indexes every file. Needs root for the tmpfs mount. */
TEST_F(CliTest, AFullDiskStopsTheIndexRunWithOneMessage) {
    fs::create_directory(path("disk"));
    // The mount is tried only as root, and a system that refuses it even then also leads to the
    // skip.
    if (geteuid() != 0 || mount("tmpfs", path("disk").c_str(), "tmpfs", 0, "size=16m") != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    struct Unmount {
        std::string where;
        // The destructor runs on every way out of the test, a failed ASSERT included, and before
        // TearDown() removes the scratch directory. Detaching works even while something still has
        // the disk open.
        ~Unmount() { umount2(where.c_str(), MNT_DETACH); }
    } unmount{path("disk")};
    std::string listing;
    const int files = 3000;
    for (int n = 0; n < files; ++n) {
        std::string text = "Etxean gaude.";
        // Each word carries the file's number and its own, so no word repeats: 3000 files with 300
        // such words make 900,000 different ones, and the index outgrows 16 MB. The files
        // themselves lie outside the small disk.
        for (int i = 0; i < 300; ++i) text += " hitz" + std::to_string(n) + "x" + std::to_string(i);
        const std::string name = "docs/d" + std::to_string(n) + ".txt";
        write_file(path(name), text);
        listing += name + "\n";
    }
    RunResult full = run({"index", "disk/idx", "-"}, listing);
    EXPECT_EQ(full.exit_code, 1) << full.err;
    // With thousands of files left to index, one message for each would go far beyond this limit.
    EXPECT_LE(std::count(full.err.begin(), full.err.end(), '\n'), 5) << full.err;
    EXPECT_NE(full.err.find("disk is full"), std::string::npos) << full.err;
    EXPECT_EQ(full.err.find("__db."), std::string::npos) << full.err;
    // Remounting changes the size in place and keeps the contents, so the checks below see the
    // index just as the full disk left it.
    ASSERT_EQ(mount("tmpfs", path("disk").c_str(), "tmpfs", MS_REMOUNT, "size=512m"), 0);
    // The disk may have filled before the index file was made, and then there is nothing to check.
    if (fs::exists(path("disk/idx/lorvi.index"))) {
        RunResult checked = run({"check", "disk/idx"});
        EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
    }
    RunResult again = run({"index", "disk/idx", "-"}, listing);
    EXPECT_EQ(again.exit_code, 0) << again.err;
    // The whole listing is given again, and files that reached the index in the first run are
    // counted along with the others.
    EXPECT_NE(again.err.find("indexed " + std::to_string(files) + ","), std::string::npos) << again.err;
}

} // namespace
