/* lorvi_walk_test.cc: a folder walked into an index (varnu/walk.h): which
 * files are chosen and under which URLs, what later runs leave, file again
 * and remove, files that change while they are read, and the URLs and dates
 * of single files. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "varnu/lorvi.h"
#include "varnu/search.h"
#include "varnu/walk.h"

namespace {

namespace fs = std::filesystem;
using varnu::lorvi::DirectoryOptions;
using varnu::lorvi::DirectoryReport;
using varnu::lorvi::Lorvi;

// Makes the missing parent folders, then replaces the content of an existing file in place. The
// stream is flushed and closed when the function returns, so a walk started afterwards reads all
// the bytes.
void write_file(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Title and body are pasted in unescaped, so callers pass text without markup characters.
std::string page(const std::string& title, const std::string& body)
{
    return "<html><head><title>" + title + "</title></head><body><p>" + body + "</p></body></html>";
}

/* The counts of a report, in the order of the CLI's closing line. */
std::vector<uint64_t> counts(const DirectoryReport& r)
{
    return {r.added, r.changed, r.removed, r.unchanged, r.failed};
}

// Each test gets its own folder to walk and its own index. The two lie side by side in the scratch
// directory, so a walk of the folder never meets the index's own files.
class WalkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With an empty scratch path, site_ would become the relative path "site" and the test
        // would write into the current directory.
        ASSERT_FALSE(scratch_.path.empty());
        site_ = scratch_.path / "site";
        fs::create_directories(site_);
        open_index();
    }

    void open_index()
    {
        index_.reset(Lorvi::createInstance((scratch_.path / "index").c_str()));
        ASSERT_EQ(index_->error(), 0) << index_->errorMessage();
    }

    // Runs one walk and hands back its counts. The options are taken by value, so the base URL and
    // callback filled in here do not leak into the caller's copy. A base URL set by the test wins
    // over base_url_; a test that wants none at all has to clear base_url_ first.
    DirectoryReport walk(DirectoryOptions options = {}, const fs::path& folder = {})
    {
        if (options.base_url.empty() && !base_url_.empty())
            options.base_url = base_url_;
        // The test's own callback is copied out before on_failure is replaced and captured by
        // value; calling options.on_failure from inside the new callback would make it call itself
        // without end.
        const auto user_failure = options.on_failure;
        options.on_failure = [&, user_failure](const std::string& path, const std::string& reason) {
            // Failures pile up over all the walks of one test, so a test that counts them counts
            // those of earlier walks too.
            failures_.push_back(path + ": " + reason);
            if (user_failure)
                user_failure(path, reason);
        };
        DirectoryReport report;
        const fs::path walked = folder.empty() ? site_ : folder;
        // The status stays LORVI_OK even when single files fail; those show up in report.failed
        // and failures_ instead.
        EXPECT_EQ(varnu::lorvi::indexDirectory(*index_, walked.c_str(), options, &report), LORVI_OK)
            << index_->errorMessage();
        return report;
    }

    /* The URLs that match query, sorted. */
    std::vector<std::string> found(const std::string& query)
    {
        std::unique_ptr<varnu::lorvi::ResultIterator> results(index_->lookup(query.c_str()));
        std::vector<std::string> urls;
        while (const char* url = results->next())
            urls.emplace_back(url);
        // Sorting makes the comparison independent of the order in which the index returns
        // matches. Duplicates are kept, so a URL returned twice would show.
        std::sort(urls.begin(), urls.end());
        return urls;
    }

    varnu::lorvi::SearchHit only_hit(const std::string& query)
    {
        varnu::lorvi::SearchResults results;
        EXPECT_EQ(varnu::lorvi::search(*index_, query.c_str(), {}, &results), LORVI_OK);
        EXPECT_EQ(results.hits.size(), 1u) << query;
        // The EXPECT above does not end the function, so an empty result needs a default hit here
        // instead of an access past the end.
        return results.hits.empty() ? varnu::lorvi::SearchHit() : results.hits[0];
    }

    // Declared before index_, and so destroyed after it: the index object goes while its
    // directory's owner still exists.
    ScratchDir scratch_{"lorvi_walk_test_XXXXXX"};
    fs::path site_;
    std::string base_url_ = "https://example.eus/site";
    std::unique_ptr<Lorvi> index_;
    std::vector<std::string> failures_;
};

// Every file holds the same word, so one query lists all that were filed. Names are encoded byte
// by byte in UTF-8: "ñ" becomes %C3%B1, while the slashes between folders stay. A percent sign in
// a name is encoded as well, so "ehuneko %20.html" turns into "ehuneko%20%2520.html" and cannot be
// confused with a name that holds a space.
TEST_F(WalkTest, ChoosesFilesByNameAndGivesThemPercentEncodedUrls)
{
    struct Case {
        const char* relative;
        const char* url; /* null: not filed */
    } const cases[] = {
        {"index.html", "https://example.eus/site/index.html"},
        {"a/b/c/sakona.htm", "https://example.eus/site/a/b/c/sakona.htm"},
        {"oharrak.TXT", "https://example.eus/site/oharrak.TXT"},
        {"bi hitz.html", "https://example.eus/site/bi%20hitz.html"},
        {"ñandua/etxeá.html", "https://example.eus/site/%C3%B1andua/etxe%C3%A1.html"},
        {"zenbakia #1.html", "https://example.eus/site/zenbakia%20%231.html"},
        {"ehuneko %20.html", "https://example.eus/site/ehuneko%20%2520.html"},
        {"galdera?.html", "https://example.eus/site/galdera%3F.html"},
        {"barra|bat.html", "https://example.eus/site/barra%7Cbat.html"},
        {"irudia.png", nullptr},
        {"gehigarria.md", "https://example.eus/site/gehigarria.md"}, /* --include *.md */
        {"zirriborroak/zirriborroa.html", nullptr},                   /* --exclude zirriborroak */
        {"a/kanpoan.txt", nullptr},                                   /* --exclude a/kanpo*.txt */
        {".ezkutua.html", nullptr},
        {".git/config.txt", nullptr},
    };
    for (const Case& c : cases)
        write_file(site_ / c.relative, page("Orria", std::string("hitzbakarra ") + c.relative));
    DirectoryOptions options;
    // The pattern adds to the kinds of file chosen by default: the .html, .htm and .txt cases are
    // still expected beside the .md one.
    options.include = {"*.md"};
    // The first pattern names a folder and takes out what lies below it; the second holds a slash
    // and is matched against the path below the walked folder.
    options.exclude = {"zirriborroak", "a/kanpo*.txt"};
    const DirectoryReport report = walk(options);
    std::vector<std::string> expected;
    for (const Case& c : cases)
        if (c.url != nullptr)
            expected.emplace_back(c.url);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found("hitzbakarra"), expected);
    // Files passed over are in none of the counts: 15 are written, 10 are added, and the other 5
    // are not reported as failed.
    EXPECT_EQ(counts(report), (std::vector<uint64_t>{expected.size(), 0, 0, 0, 0}));
    EXPECT_TRUE(failures_.empty());
}

// One real page is expected under three URLs: its own, through a link to the file and through a
// link to its folder. The files outside hold the same word, so reading either of them would add a
// URL to the result.
TEST_F(WalkTest, FollowsSymbolicLinksOnlyInsideTheFolder)
{
    write_file(site_ / "benetakoa/orria.html", page("Benetakoa", "loturaproba barruan"));
    write_file(scratch_.path / "kanpoan/sekretua.html", page("Kanpokoa", "loturaproba kanpoan"));
    write_file(scratch_.path / "kanpokoa.txt", "loturaproba kanpoko fitxategia");
    // A relative target is resolved from the folder that holds the link, so this one points to
    // site/benetakoa.
    fs::create_directory_symlink("benetakoa", site_ / "barruko-karpeta");
    fs::create_symlink("benetakoa/orria.html", site_ / "barruko-lotura.html");
    fs::create_directory_symlink(scratch_.path / "kanpoan", site_ / "kanpoko-karpeta");
    fs::create_symlink(scratch_.path / "kanpokoa.txt", site_ / "kanpoko-lotura.txt");
    fs::create_symlink("ez-dago.html", site_ / "hautsita.html");
    fs::create_directory_symlink("..", site_ / "benetakoa/gora"); /* a loop back to the root */
    const DirectoryReport report = walk();
    EXPECT_EQ(found("loturaproba"), (std::vector<std::string>{
                                        "https://example.eus/site/barruko-karpeta/orria.html",
                                        "https://example.eus/site/barruko-lotura.html",
                                        "https://example.eus/site/benetakoa/orria.html",
                                    }));
    // Links that lead out, are broken or loop back are passed over quietly when the walk meets
    // them; they are not failures.
    EXPECT_EQ(report.failed, 0u);
}

TEST_F(WalkTest, AFileSwappedForALinkOutOfTheFolderDuringTheWalkIsNotRead)
{
    write_file(site_ / "a.html", page("A", "trukaketa lehena"));
    write_file(site_ / "b.html", page("B", "trukaketa bigarrena"));
    write_file(site_ / "c/d.html", page("D", "trukaketa karpetan"));
    write_file(scratch_.path / "sekretua.html", page("Sekretua", "trukaketa sekretua"));
    fs::create_directories(scratch_.path / "kanpoko-karpeta");
    write_file(scratch_.path / "kanpoko-karpeta/d.html", page("Kanpoan", "trukaketa kanpoan"));
    DirectoryOptions options;
    // The swap hangs on the reading of a.html, so the test relies on that file being read before
    // b.html and c/d.html.
    options.on_read = [&](const std::string& path, uint64_t) {
        if (path.find("a.html") == std::string::npos)
            return;
        /* After the walk chose b.html and c/, both become links out. */
        fs::remove(site_ / "b.html");
        fs::create_symlink(scratch_.path / "sekretua.html", site_ / "b.html");
        fs::remove_all(site_ / "c");
        fs::create_directory_symlink(scratch_.path / "kanpoko-karpeta", site_ / "c");
    };
    const DirectoryReport report = walk(options);
    EXPECT_EQ(found("trukaketa"), std::vector<std::string>{"https://example.eus/site/a.html"});
    // Both files had already been chosen, so they count as failed, unlike links that the walk
    // finds as links. For c/d.html it is the parent folder that became the link, so checking the
    // last part of the path alone would not catch it.
    EXPECT_EQ(report.failed, 2u);
    EXPECT_EQ(failures_.size(), 2u);
    for (const std::string& failure : failures_)
        EXPECT_NE(failure.find("leads out of the folder"), std::string::npos) << failure;
}

TEST_F(WalkTest, LaterRunsFileOnlyWhatChangedAndRemoveWhatVanished)
{
    write_file(site_ / "aldatzen.html", page("Aldatzen", "lehenengo bertsioa"));
    write_file(site_ / "ezabatzen.html", page("Ezabatzen", "laster ezabatua"));
    write_file(site_ / "berrizendatzen.html", page("Izena", "izenaldaketa orria"));
    write_file(site_ / "geldirik.txt", "ezer ez da aldatzen hemen");
    EXPECT_EQ(counts(walk()), (std::vector<uint64_t>{4, 0, 0, 0, 0}));
    EXPECT_EQ(counts(walk()), (std::vector<uint64_t>{0, 0, 0, 4, 0}));

    write_file(site_ / "aldatzen.html", page("Aldatzen", "bigarren bertsioa"));
    fs::remove(site_ / "ezabatzen.html");
    fs::rename(site_ / "berrizendatzen.html", site_ / "izen-berria.html");
    write_file(site_ / "berria.html", page("Berria", "orri berria"));
    // Added are berria.html and izen-berria.html, changed is aldatzen.html, removed are
    // ezabatzen.html and the old name berrizendatzen.html, unchanged is geldirik.txt. A rename
    // therefore counts as one removal and one addition.
    EXPECT_EQ(counts(walk()), (std::vector<uint64_t>{2, 1, 2, 1, 0}));
    EXPECT_EQ(found("bigarren"), std::vector<std::string>{"https://example.eus/site/aldatzen.html"});
    EXPECT_TRUE(found("lehenengo").empty());
    EXPECT_TRUE(found("ezabatua").empty());
    EXPECT_EQ(found("izenaldaketa"), std::vector<std::string>{"https://example.eus/site/izen-berria.html"});
    EXPECT_EQ(found("berria"), std::vector<std::string>{"https://example.eus/site/berria.html"});
    EXPECT_EQ(counts(walk()), (std::vector<uint64_t>{0, 0, 0, 4, 0}));
}

// Both texts are 10 bytes long and the old times are put back after the rewrite, so size and
// modification time give no hint and the content has to be compared.
TEST_F(WalkTest, TheHashCatchesAChangeOfTheSameSizeAndTime)
{
    const fs::path file = site_ / "berdina.txt";
    write_file(file, "hitza abcd");
    struct stat before;
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    EXPECT_EQ(counts(walk()), (std::vector<uint64_t>{1, 0, 0, 0, 0}));
    write_file(file, "hitza wxyz");
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    struct stat after;
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    // These checks confirm the setup: if the size or time differed, the walk could notice the
    // change without the hash and the test would prove nothing.
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(counts(walk()), (std::vector<uint64_t>{0, 1, 0, 0, 0}));
    EXPECT_EQ(found("wxyz"), std::vector<std::string>{"https://example.eus/site/berdina.txt"});
    EXPECT_TRUE(found("abcd").empty());
}

// The same folder is walked under two base URLs, and each run looks after its own documents only.
// Once orria.html is gone, the first run removes its copy under example.eus/site, and the mirror's
// copy stays until the mirror's own run.
TEST_F(WalkTest, ARunRemovesOnlyWhatItsOwnFolderAndBaseUrlFiled)
{
    write_file(site_ / "orria.html", page("Orria", "bikoitza orria"));
    DirectoryOptions mirror;
    mirror.base_url = "https://ispilua.example.eus/";
    EXPECT_EQ(walk().added, 1u);
    EXPECT_EQ(walk(mirror).added, 1u);
    /* A file indexed on its own, under a URL the walk would give too, is not the walk's. */
    varnu::lorvi::DocumentProperties none;
    // No file bakarra.html exists in the folder, so a walk that removed documents by URL prefix
    // alone would delete this one.
    ASSERT_EQ(varnu::lorvi::indexDocument(*index_, "https://example.eus/site/bakarra.html", "bikoitza bakarra",
                                          "text/plain", none),
              LORVI_OK);
    fs::remove(site_ / "orria.html");
    write_file(site_ / "beste.html", page("Beste", "beste orri bat"));
    EXPECT_EQ(counts(walk()), (std::vector<uint64_t>{1, 0, 1, 0, 0}));
    EXPECT_EQ(found("bikoitza"), (std::vector<std::string>{"https://example.eus/site/bakarra.html",
                                                           "https://ispilua.example.eus/orria.html"}));
    EXPECT_EQ(counts(walk(mirror)), (std::vector<uint64_t>{1, 0, 1, 0, 0}));
    EXPECT_EQ(found("bikoitza"), std::vector<std::string>{"https://example.eus/site/bakarra.html"});
}

TEST_F(WalkTest, KeepMissingLeavesTheDocumentsOfVanishedFiles)
{
    write_file(site_ / "joana.html", page("Joana", "joandako orria"));
    write_file(site_ / "geratzen.html", page("Geratzen", "geratzen den orria"));
    EXPECT_EQ(walk().added, 2u);
    fs::remove(site_ / "joana.html");
    DirectoryOptions keep;
    keep.keep_missing = true;
    // The vanished file is counted neither as removed nor as unchanged; the 1 is geratzen.html.
    EXPECT_EQ(counts(walk(keep)), (std::vector<uint64_t>{0, 0, 0, 1, 0}));
    EXPECT_EQ(found("joandako").size(), 1u);
    // The run with keep_missing did not forget the file, so a later ordinary run can still remove
    // its document.
    EXPECT_EQ(counts(walk()), (std::vector<uint64_t>{0, 0, 1, 1, 0}));
    EXPECT_TRUE(found("joandako").empty());
}

TEST_F(WalkTest, AFileThatChangesWhileItIsReadIsReadAgainOrGivenUp)
{
    const fs::path file = site_ / "mugitzen.txt";
    write_file(file, "hasierako testua");
    int reads = 0;
    DirectoryOptions once;
    once.on_read = [&](const std::string& path, uint64_t) {
        // Only reads of this file are counted, and only the first one rewrites it; the second read
        // finds it still, which gives 2 reads but a single added document.
        if (path.find("mugitzen") != std::string::npos && reads++ == 0)
            write_file(file, "idazten ari zen bitartean aldatutako testua");
    };
    EXPECT_EQ(counts(walk(once)), (std::vector<uint64_t>{1, 0, 0, 0, 0}));
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(found("bitartean"), std::vector<std::string>{"https://example.eus/site/mugitzen.txt"});
    EXPECT_TRUE(found("hasierako").empty());

    DirectoryOptions always;
    int growth = 0;
    always.on_read = [&](const std::string&, uint64_t) {
        // Each read makes the text one character longer, so the file never looks the same twice
        // and the walk has to give up on it.
        write_file(file, "beti aldatzen" + std::string(static_cast<size_t>(++growth), '!'));
    };
    EXPECT_EQ(counts(walk(always)), (std::vector<uint64_t>{0, 0, 0, 0, 1}));
    ASSERT_EQ(failures_.size(), 1u);
    EXPECT_NE(failures_[0].find("changed while it was read"), std::string::npos) << failures_[0];
    /* The document filed before stays until the file holds still. */
    EXPECT_EQ(found("bitartean").size(), 1u);
    EXPECT_EQ(counts(walk()), (std::vector<uint64_t>{0, 1, 0, 0, 0}));
    EXPECT_EQ(found("beti").size(), 1u);
}

// The first page carries three dates, and article:published_time wins though it is neither first
// nor latest: 2021-01-02T10:00:00Z is 1609581600. The second shows that the case of the meta name
// and the spaces around the value do not matter: 2022-03-04 is read as midnight UTC, 1646352000.
TEST_F(WalkTest, PagesKeepTitlesMetaDatesOrTheFileTimeAndTheSource)
{
    write_file(site_ / "argitaratua.html",
               "<html><head><title>Argitaratua</title>"
               "<meta name=\"dcterms.modified\" content=\"2022-03-04\">"
               "<meta property=\"article:published_time\" content=\"2021-01-02T10:00:00Z\">"
               "<meta name=\"date\" content=\"2020-05-06\"></head><body><p>datarik lehena</p></body></html>");
    write_file(site_ / "aldatua.html",
               "<html><head><meta name=\"DCTERMS.Modified\" content=\" 2022-03-04 \"><title>Aldatua</title>"
               "</head><body><p>datarik aldatua</p></body></html>");
    write_file(site_ / "gaizki.html",
               "<html><head><meta name=\"date\" content=\"atzo\"><title>Gaizki</title></head>"
               "<body><p>datarik gaizki</p></body></html>");
    // The file's time must be set before the walk, since it is the date expected for the page
    // whose meta date cannot be read.
    const struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (site_ / "gaizki.html").c_str(), times, 0), 0);
    DirectoryOptions options;
    options.source = "gunea";
    walk(options);
    struct Case {
        const char* query;
        const char* title;
        int64_t date;
    } const cases[] = {
        {"lehena", "Argitaratua", 1609581600},
        {"aldatua", "Aldatua", 1646352000},
        {"gaizki", "Gaizki", 1600000000}, /* unreadable <meta> date: the file's time */
    };
    for (const Case& c : cases) {
        const varnu::lorvi::SearchHit hit = only_hit(c.query);
        EXPECT_EQ(hit.title, c.title);
        EXPECT_EQ(hit.source, "gunea");
        EXPECT_TRUE(hit.has_date) << c.query;
        EXPECT_EQ(hit.date, c.date) << c.query;
    }
}

TEST_F(WalkTest, WithoutABaseUrlFilesGoUnderTheFoldersPath)
{
    base_url_.clear();
    write_file(site_ / "azpi/etxe.txt", "bidea etxera");
    const fs::path before = fs::current_path();
    ASSERT_EQ(chdir(scratch_.path.c_str()), 0);
    // The leading "./" and the trailing slashes drop out, leaving "site" as the start of the URL.
    walk({}, "./site//");
    EXPECT_EQ(found("etxera"), std::vector<std::string>{"site/azpi/etxe.txt"});
    /* The same folder named another way is the same walk, with the same URLs. */
    EXPECT_EQ(counts(walk({}, scratch_.path / "site")), (std::vector<uint64_t>{0, 0, 0, 1, 0}));
    fs::current_path(before);
}

// None of the files named here is created, so the paths are resolved as text. A ".." cancels the
// folder before it; in "a/../../etxe.txt" the first cancels "a" and the second is kept, while at
// the root it is dropped. Absolute paths below the current folder become relative, others stay
// absolute.
TEST(FilePathUrlTest, ResolvesDotsAndDoubledSlashesAndTheCurrentFolder)
{
    ScratchDir scratch("lorvi_walk_url_XXXXXX");
    const fs::path before = fs::current_path();
    // Links in the scratch path are resolved first, so the absolute cases start with the same path
    // the system reports as the current folder.
    const std::string current = fs::canonical(scratch.path).string();
    ASSERT_EQ(chdir(current.c_str()), 0);
    // chdir does not touch PWD, so it is set by hand to agree with the real current folder.
    setenv("PWD", current.c_str(), 1);
    const std::pair<std::string, std::string> cases[] = {
        {"etxe.txt", "etxe.txt"},
        {"./etxe.txt", "etxe.txt"},
        {"a//b/./etxe.txt", "a/b/etxe.txt"},
        {"a/b/../etxe.txt", "a/etxe.txt"},
        {"../etxe.txt", "../etxe.txt"},
        {"a/../../etxe.txt", "../etxe.txt"},
        {current + "/etxe.txt", "etxe.txt"},
        {current + "/./a/../etxe.txt", "etxe.txt"},
        {"/beste/toki/bat.txt", "/beste/toki/bat.txt"},
        {"/beste/../toki//bat.txt", "/toki/bat.txt"},
        {"/../etxe.txt", "/etxe.txt"},
    };
    for (const auto& [given, url] : cases)
        EXPECT_EQ(varnu::lorvi::filePathUrl(given), url) << given;
    // The current folder belongs to the whole process, so it is put back for the tests that run
    // later.
    fs::current_path(before);
}

} // namespace
