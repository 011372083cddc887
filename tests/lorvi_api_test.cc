/* Tests of the public interface end to end: instance lifecycle and status
 * codes, document submission, and lookups through the real transducer and
 * store, as a host program sees them. */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gunzip_file.h"
#include "private_tmp_dir.h"
#include "varnu/lorvi.h"
#include "varnu/maintenance.h"

namespace fs = std::filesystem;
using varnu::lorvi::Lorvi;
using varnu::lorvi::ResultIterator;

namespace {

const auto* const kTmpEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateTmpDir("lorvi_api_tmp"));

size_t transducer_files_left()
{
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(PrivateTmpDir::path))
        if (entry.path().filename().string().rfind("fst_", 0) == 0)
            ++n;
    return n;
}

std::vector<std::string> drain(ResultIterator* it)
{
    std::vector<std::string> urls;
    if (it == nullptr)
        return urls;
    while (const char* url = it->next())
        urls.emplace_back(url);
    return urls;
}

class ApiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = PrivateTmpDir::path / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(root_);
        dir_ = root_ / "index";
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    std::unique_ptr<Lorvi> open() { return std::unique_ptr<Lorvi>(Lorvi::createInstance(dir_.string().c_str())); }

    std::vector<std::string> search(Lorvi& index, const char* query)
    {
        std::unique_ptr<ResultIterator> it(index.lookup(query));
        EXPECT_NE(it, nullptr);
        return drain(it.get());
    }

    fs::path root_;
    fs::path dir_;
};

using Urls = std::vector<std::string>;

TEST_F(ApiTest, KindOtherThanZeroTouchesNothing)
{
    EXPECT_EQ(Lorvi::createInstance(1, dir_.string().c_str()), nullptr);
    EXPECT_FALSE(fs::exists(dir_));
    EXPECT_EQ(transducer_files_left(), 0u);
}

TEST_F(ApiTest, NewDirectoryIsCreatedPrivateAndOpen)
{
    auto index = open();
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->error(), 0);
    struct stat st;
    ASSERT_EQ(stat(dir_.string().c_str(), &st), 0);
#if !defined(_WIN32)
    // Windows has no permission bits for owner, group and others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
    EXPECT_TRUE(fs::exists(dir_ / "lorvi.index"));
    EXPECT_EQ(transducer_files_left(), 0u);
}

TEST_F(ApiTest, MissingParentGivesStatusTwoAndAClosedInstance)
{
    dir_ = root_ / "missing" / "index";
    auto index = open();
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->error(), 2);
    EXPECT_EQ(index->index("u", "etxea", "text/plain"), 2);
    EXPECT_EQ(index->lookup("etxea"), nullptr);
    EXPECT_EQ(transducer_files_left(), 0u);
}

TEST_F(ApiTest, CloseKeepsTheStatusAndIsIdempotent)
{
    auto index = open();
    index->close();
    EXPECT_EQ(index->error(), 0);
    index->close();
    EXPECT_EQ(index->error(), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(index->index("u", "etxea", "text/plain"), 2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(index->lookup("etxea"), nullptr);
}

TEST_F(ApiTest, DocumentsSurviveReopening)
{
    {
        auto index = open();
        ASSERT_EQ(index->index("doc1", "Etxean gaude.", "text/plain"), 0);
    }
    auto index = open();
    EXPECT_EQ(index->error(), 0);
    EXPECT_EQ(search(*index, "etxe"), Urls{"doc1"});
}

TEST_F(ApiTest, InflectedFormsFindEachOther)
{
    auto index = open();
    ASSERT_EQ(index->index("etxean", "Gaur etxean gaude.", "text/plain"), 0);
    ASSERT_EQ(index->index("etxera", "Bihar etxera goaz.", "text/plain"), 0);
    ASSERT_EQ(index->index("liburua", "Liburua irakurri dut.", "text/plain"), 0);
    ASSERT_EQ(index->index("html",
                           "<html><head><title>Etxeak</title></head><body><p>Liburuarekin nago.</p></body></html>",
                           "text/html"),
              0);
    EXPECT_EQ(search(*index, "etxe"), (Urls{"etxean", "etxera", "html"}));
    EXPECT_EQ(search(*index, "ETXEA"), (Urls{"etxean", "etxera", "html"}));
    EXPECT_EQ(search(*index, "liburu"), (Urls{"liburua", "html"}));
    EXPECT_EQ(search(*index, "etxe liburu"), Urls{"html"});
    EXPECT_EQ(search(*index, "etxe, etxe"), (Urls{"etxean", "etxera", "html"}));
    /* A number is a word of its own, which none of these documents holds. */
    EXPECT_EQ(search(*index, "etxe 7 etxe"), Urls{});
    EXPECT_EQ(search(*index, "kwzqx"), Urls{});
}

TEST_F(ApiTest, WordsTheLexiconLacksFindEachOtherByTheirStem)
{
    // None of these names is in the analyser's lexicon: their inflected forms
    // are keyed by the guessed stem, and a bare stem by itself in lower case.
    auto index = open();
    ASSERT_EQ(index->index("ergative", "Athleticek irabazi du.", "text/plain"), 0);
    ASSERT_EQ(index->index("genitive", "ATHLETICEKO jokalaria da.", "text/plain"), 0);
    ASSERT_EQ(index->index("bare", "Athletic eta Osasuna.", "text/plain"), 0);
    ASSERT_EQ(index->index("inessive", "Miarritzen bizi da.", "text/plain"), 0);
    ASSERT_EQ(index->index("unknown", "Kwzqx idatzi du.", "text/plain"), 0);
    ASSERT_EQ(index->index("manhattan", "Manhattanen lan egin dut.", "text/plain"), 0);
    ASSERT_EQ(index->index("bait", "Hor baitzen.", "text/plain"), 0);
    const Urls athletic{"ergative", "genitive", "bare"};
    EXPECT_EQ(search(*index, "athletic"), athletic);
    EXPECT_EQ(search(*index, "Athleticen"), athletic);
    EXPECT_EQ(search(*index, "ATHLETICEK"), athletic);
    // "Miarritzen" reads as "Miarritz" and "-en", or as "Miarritze" and "-n":
    // it is filed under both stems, so either bare form finds it.
    EXPECT_EQ(search(*index, "Miarritze"), Urls{"inessive"});
    EXPECT_EQ(search(*index, "Miarritzek"), Urls{"inessive"});
    EXPECT_EQ(search(*index, "KWZQX"), Urls{"unknown"});
    // The bare name reads as "manhatta" and "-n", its genitive as "manhattan"
    // and "-en": the genitive is filed under the bare name's key as well.
    EXPECT_EQ(search(*index, "Manhattan"), Urls{"manhattan"});
    // "baitzen" is "bait-" and "zen", a form of "izan" as "da" is.
    EXPECT_EQ(search(*index, "baitzen"), (Urls{"genitive", "inessive", "bait"}));
    EXPECT_EQ(search(*index, "zen"), (Urls{"genitive", "inessive", "bait"}));
}

TEST_F(ApiTest, QueriesWithoutWordsHaveNoResults)
{
    auto index = open();
    ASSERT_EQ(index->index("d", "etxea 123", "text/plain"), 0);
    for (const char* query : {"", "123 456", "\xc3\xa9\xc3\xb1", "!? -- ..."}) {
        SCOPED_TRACE(query);
        std::unique_ptr<ResultIterator> it(index->lookup(query));
        ASSERT_NE(it, nullptr);
        EXPECT_EQ(it->next(), nullptr);
        EXPECT_EQ(it->next(), nullptr);
    }
    std::unique_ptr<ResultIterator> it(index->lookup(nullptr));
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(it->next(), nullptr);
}

TEST_F(ApiTest, ResultsComeOnceInIndexingOrder)
{
    auto index = open();
    ASSERT_EQ(index->index("a", "etxea etxean etxera Etxeak", "text/plain"), 0);
    ASSERT_EQ(index->index("b", "beste gauza bat", "text/plain"), 0);
    ASSERT_EQ(index->index("c", "etxeko atea", "text/plain"), 0);
    ASSERT_EQ(index->index("a", "etxera noa berriz", "text/plain"), 0); /* replaces a */
    EXPECT_EQ(search(*index, "etxe"), (Urls{"c", "a"}));
}

TEST_F(ApiTest, InvalidArgumentsFailWithoutClosingTheInstance)
{
    auto index = open();
    EXPECT_EQ(index->index("u", "etxea", nullptr), 2);
    EXPECT_EQ(index->index(nullptr, "etxea", "text/plain"), 2);
    EXPECT_EQ(index->index("u", nullptr, "text/plain"), 2);
    EXPECT_EQ(index->index("u", "etxea", "image/png"), 2);
    /* An empty URL could be found but never told apart, replaced or removed. */
    EXPECT_EQ(index->index("", "etxea", "text/plain"), 2);
    EXPECT_EQ(index->errorCode(), LORVI_ERROR_ARGUMENT);
    EXPECT_NE(std::string(index->errorMessage()).find("URL is empty"), std::string::npos);
    EXPECT_EQ(search(*index, "etxe"), Urls{});
    EXPECT_EQ(index->error(), 0);
    EXPECT_EQ(index->index("u", "etxea", "text/plain"), 0);
}

/* A batch refused says why: one open on this instance already, or none to
 * end; so does upkeep while a batch is open. */
TEST_F(ApiTest, BatchRefusalsSayWhy)
{
    auto index = open();
    const struct {
        const char* name;
        int (*call)(Lorvi&);
        int code;
        const char* says;
    } refusals[] = {
        {"commit", [](Lorvi& i) { return i.commitBatch(); }, LORVI_ERROR_ARGUMENT, "no batch is open"},
        {"abort", [](Lorvi& i) { return i.abortBatch(); }, LORVI_ERROR_ARGUMENT, "no batch is open"},
    };
    for (const auto& r : refusals) {
        EXPECT_EQ(r.call(*index), r.code) << r.name;
        EXPECT_NE(std::string(index->errorMessage()).find(r.says), std::string::npos) << index->errorMessage();
    }
    ASSERT_EQ(index->beginBatch(), LORVI_OK);
    EXPECT_STREQ(index->errorMessage(), "");
    EXPECT_EQ(index->beginBatch(), LORVI_ERROR_BUSY);
    EXPECT_NE(std::string(index->errorMessage()).find("this instance has one open already"), std::string::npos)
        << index->errorMessage();
    EXPECT_EQ(varnu::lorvi::compactIndex(*index), LORVI_ERROR_BUSY);
    EXPECT_NE(std::string(index->errorMessage()).find("cannot compact the index: this instance has a batch open"),
              std::string::npos)
        << index->errorMessage();
    EXPECT_EQ(index->commitBatch(), LORVI_OK);
    EXPECT_STREQ(index->errorMessage(), "");
}

/* An open iterator reads the index as it was at its lookup: indexing through
 * the same instance goes ahead, and neither a new document nor a new version
 * of a listed one changes what the iterator returns. */
TEST_F(ApiTest, IndexingWhileAnIteratorIsOpenLeavesItsSnapshot)
{
    auto index = open();
    ASSERT_EQ(index->index("a", "etxea", "text/plain"), 0);
    ASSERT_EQ(index->index("b", "etxean", "text/plain"), 0);
    std::unique_ptr<ResultIterator> it(index->lookup("etxe"));
    ASSERT_STREQ(it->next(), "a");
    EXPECT_EQ(index->index("c", "etxera", "text/plain"), 0);
    EXPECT_EQ(index->index("b", "mendian", "text/plain"), 0);
    EXPECT_STREQ(it->next(), "b");
    EXPECT_EQ(it->next(), nullptr);
    EXPECT_EQ(search(*index, "etxe"), (Urls{"a", "c"}));
}

TEST_F(ApiTest, IteratorsOutliveTheirInstance)
{
    auto index = open();
    ASSERT_EQ(index->index("a", "etxea", "text/plain"), 0);
    ASSERT_EQ(index->index("b", "etxean", "text/plain"), 0);
    std::unique_ptr<ResultIterator> closed_first(index->lookup("etxe"));
    std::unique_ptr<ResultIterator> deleted_first(index->lookup("etxe"));
    index->close();
    EXPECT_EQ(drain(closed_first.get()), (Urls{"a", "b"}));
    index.reset();
    EXPECT_EQ(drain(deleted_first.get()), (Urls{"a", "b"}));
    EXPECT_EQ(deleted_first->next(), nullptr);
    deleted_first->close();
    deleted_first->close();
}

TEST_F(ApiTest, TheLastHolderClosesTheStore)
{
    auto index = open();
    ASSERT_EQ(index->index("a", "etxea", "text/plain"), 0);
    std::unique_ptr<ResultIterator> empty(index->lookup("123"));
    std::unique_ptr<ResultIterator> open_iterator(index->lookup("etxe"));
    index.reset();
    empty.reset();
    open_iterator.reset();
    /* With every holder gone the environment is closed: a new instance in the
     * same process opens it cleanly and can write. */
    auto again = open();
    EXPECT_EQ(again->error(), 0);
    EXPECT_EQ(again->index("b", "etxean", "text/plain"), 0);
    EXPECT_EQ(search(*again, "etxe"), (Urls{"a", "b"}));
}

TEST_F(ApiTest, UrlsAreCutAtTheirFirstBarAndLongRecordsStillMatch)
{
    auto index = open();
    const std::string long_url = "http://example.org/" + std::string(600, 'x');
    ASSERT_EQ(index->index("http://a|b", "etxea", "text/plain"), 0);
    ASSERT_EQ(index->index(long_url.c_str(), "etxean", "text/plain"), 0);
    EXPECT_EQ(search(*index, "etxe"), (Urls{"http://a", long_url}));
}

TEST_F(ApiTest, LongFormsDoNotHideLaterForms)
{
    auto index = open();
    const std::string long_word(300, 'z');
    ASSERT_EQ(index->index("long", long_word.c_str(), "text/plain"), 0);
    EXPECT_EQ(search(*index, long_word.c_str()), Urls{"long"});
}

/* Database files written by the store before it was logged, by the command
 * line tool: over the six sample documents, one with a B-tree lemmadb and an
 * older one with a hash lemmadb; and a store of that older kind holding one
 * short document, whose databases are still a page or two each, so that new
 * records need new pages. They open, answer as before, take new documents,
 * and keep them after a reopen. */
TEST_F(ApiTest, IndexesOfTheEarlierStoreOpenAndTakeNewDocuments)
{
    const struct {
        const char* fixture;
        Urls before;
    } cases[] = {
        {"store_btree_lemmadb.index.gz",
         {"samples/eguraldia.txt", "samples/etxea.txt", "samples/liburutegia.html", "samples/sukaldea.html"}},
        {"store_hash_lemmadb.index.gz",
         {"samples/eguraldia.txt", "samples/etxea.txt", "samples/liburutegia.html", "samples/sukaldea.html"}},
        {"store_one_document.index.gz", {"short.txt"}},
    };
    const Urls added = {"berria", std::string(700, 'u'), "hirugarrena"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        std::error_code ec;
        fs::remove_all(dir_, ec);
        ASSERT_TRUE(fs::create_directory(dir_));
        ASSERT_TRUE(gunzip(fs::path(LORVI_SOURCE_DIR) / "store/tests/data" / c.fixture, dir_ / "lorvi.index"));
        {
            auto index = open();
            ASSERT_EQ(index->error(), 0);
            EXPECT_EQ(search(*index, "etxe"), c.before);
            for (const std::string& url : added)
                ASSERT_EQ(index->index(url.c_str(), "Etxean gaude.", "text/plain"), 0);
        }
        auto index = open();
        ASSERT_EQ(index->error(), 0);
        Urls after = c.before;
        after.insert(after.end(), added.begin(), added.end());
        EXPECT_EQ(search(*index, "etxe"), after);
    }
}

} // namespace
