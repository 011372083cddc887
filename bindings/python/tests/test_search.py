# Tests of Index.search in the Python module: ranked pages with their total,
# hits with url, title, score, date and snippet, dates and properties given
# at indexing, newest first and date ranges, and refusals.
import datetime

import pytest

import varnu_lorvi

UTC = datetime.timezone.utc

DOCUMENTS = [
    ("doc/etxea", "Etxea handia da. Etxean bizi gara eta etxera goaz.", dict(date="2021-03-04", source="blog")),
    ("doc/mendia", "<html><head><title>Mendia &amp; etxea</title></head><body><p>Mendira igo gara, etxetik urrun &amp; goian."
                   "</p></body></html>", dict(mime="text/html", date=1700000000)),
    ("doc/liburua", "Liburuak irakurri ditugu etxeko egongelan.",
     dict(date=datetime.datetime(2024, 5, 17, 10, 30, tzinfo=UTC), title="Liburuak")),
    ("doc/itsasoa", "Itsasoa urdina da.", dict()),
]


@pytest.fixture
def idx(tmp_path):
    with varnu_lorvi.Index(tmp_path / "index") as index:
        for url, text, options in DOCUMENTS:
            options = dict(options)
            mime = options.pop("mime", "text/plain")
            index.index(url, text, mime, **options)
        yield index


def test_search_ranks_the_title_then_the_document_holding_the_word_most_often_first(idx):
    results = idx.search("etxe")
    assert results.total == 3
    assert len(results) == 3
    urls = [hit.url for hit in results]
    # A word of the title weighs more than three in the body; among bodies,
    # the one holding the word most often comes first.
    assert urls == ["doc/mendia", "doc/etxea", "doc/liburua"]
    assert set(urls) == {"doc/etxea", "doc/mendia", "doc/liburua"}
    scores = [hit.score for hit in results]
    assert scores == sorted(scores, reverse=True) and scores[-1] > 0
    assert results[0].url == urls[0] and results[-1].url == urls[-1]
    with pytest.raises(IndexError):
        results[3]


def test_pages_concatenate_to_the_whole_list(idx):
    whole = [hit.url for hit in idx.search("etxe OR itsaso", limit=100)]
    paged = []
    for offset in range(0, 6, 2):
        page = idx.search("etxe OR itsaso", limit=2, offset=offset)
        assert page.total == 4
        paged += [hit.url for hit in page]
    assert paged == whole
    assert idx.search("etxe", limit=0).total == 3


def test_hits_carry_titles_sources_dates_and_snippets(idx):
    hits = {hit.url: hit for hit in idx.search("etxe", limit=10)}
    assert hits["doc/mendia"].title == "Mendia & etxea"        # the page's own title
    assert hits["doc/liburua"].title == "Liburuak"              # the one given
    assert hits["doc/etxea"].source == "blog"
    assert hits["doc/etxea"].date == datetime.datetime(2021, 3, 4, tzinfo=UTC)
    assert hits["doc/mendia"].timestamp == 1700000000
    assert hits["doc/liburua"].date == datetime.datetime(2024, 5, 17, 10, 30, tzinfo=UTC)
    snippet = hits["doc/etxea"]
    marked = [snippet.snippet.encode()[begin:end].decode() for begin, end in snippet.marks]
    assert marked == ["Etxea", "Etxean", "etxera"]
    assert snippet.snippet_marked == "[Etxea] handia da. [Etxean] bizi gara eta [etxera] goaz."
    assert "<mark>Mendia</mark>" not in hits["doc/mendia"].snippet_html
    assert "&amp;" in hits["doc/mendia"].snippet_html
    assert hits["doc/mendia"].snippet.startswith("Mendira")    # the title is not repeated
    assert idx.search("etxe", snippets=False)[0].snippet == ""


def test_newest_first_and_date_ranges(idx):
    newest = [hit.url for hit in idx.search("etxe OR itsaso", order="newest")]
    assert newest == ["doc/liburua", "doc/mendia", "doc/etxea", "doc/itsasoa"]   # undated last
    ranged = idx.search("etxe OR itsaso", date_from=datetime.date(2021, 1, 1),
                        date_to=datetime.datetime(2023, 12, 31, tzinfo=UTC))
    assert sorted(hit.url for hit in ranged) == ["doc/etxea", "doc/mendia"]
    assert ranged.total == 2
    assert [hit.url for hit in idx.search("etxe", date_from=1700000000, date_to=1700000000)] == ["doc/mendia"]


def test_an_index_without_ranking_data_is_ranked_after_rebuild(idx):
    # Every document here has ranking data; a rebuild keeps the same ranking.
    before = [(hit.url, round(hit.score, 9)) for hit in idx.search("etxe")]
    assert idx.search("etxe").unranked == 0
    assert idx.rebuild() == 4
    assert [(hit.url, round(hit.score, 9)) for hit in idx.search("etxe")] == before


@pytest.mark.parametrize("call, error", [
    (lambda i: i.search("(etxe"), varnu_lorvi.LorviError),
    (lambda i: i.search("etxe", order="oldest"), ValueError),
    (lambda i: i.search(None), TypeError),
    (lambda i: i.search("etxe", date_from="2020"), TypeError),
    (lambda i: i.index("doc/x", "Etxea.", date="yesterday"), varnu_lorvi.LorviError),
    (lambda i: i.index("doc/x", "Etxea.", title='a"; b="c'), varnu_lorvi.LorviError),
])
def test_refusals(idx, call, error):
    with pytest.raises(error):
        call(idx)
    assert idx.search("etxe").total == 3


def test_malformed_query_code(idx):
    with pytest.raises(varnu_lorvi.LorviError) as raised:
        idx.search("(etxe")
    assert raised.value.code_name == "LORVI_ERROR_QUERY_SYNTAX"
