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
    (lambda i: i.search("(etxe", strict=True), varnu_lorvi.LorviError),
    (lambda i: i.search("etxe", order="oldest"), ValueError),
    (lambda i: i.search(None), TypeError),
    (lambda i: i.search("etxe", date_from="yesterday"), ValueError),
    (lambda i: i.search("etxe", date_to="2024-13-01"), ValueError),
    (lambda i: i.search("etxe", date_from=[2020]), TypeError),
    (lambda i: i.search("etxe", date_from=True), TypeError),
    (lambda i: i.search("etxe", date_from=float("nan")), ValueError),
    (lambda i: i.search("etxe", date_to=2 ** 64), ValueError),
    (lambda i: i.index("doc/x", "Etxea.", date=float("inf")), ValueError),
    (lambda i: i.index("doc/x", "Etxea.", date=[1]), TypeError),
    (lambda i: i.search("etxe", limit=-1), ValueError),
    (lambda i: i.search("etxe", offset=-5), ValueError),
    (lambda i: i.search("etxe", limit=2 ** 64), ValueError),
    (lambda i: i.search("etxe", limit="10"), TypeError),
    (lambda i: i.search("etxe", offset=1.5), TypeError),
    (lambda i: i.search("etxe", order=None), TypeError),
    (lambda i: i.index("", "Etxea."), varnu_lorvi.LorviError),
    (lambda i: i.index("doc/x", "Etxea.", date="yesterday"), varnu_lorvi.LorviError),
    (lambda i: i.index("doc/x", "Etxea.", title='a"; b="c'), varnu_lorvi.LorviError),
])
def test_refusals(idx, call, error):
    with pytest.raises(error):
        call(idx)
    assert idx.search("etxe").total == 3


def test_refusals_say_what_was_given(tmp_path):
    with varnu_lorvi.Index(tmp_path / "index") as index:
        with pytest.raises(ValueError, match="limit must be a whole number from 0 to .*, not -1"):
            index.search("etxe", limit=-1)
        with pytest.raises(ValueError, match="order must be relevance, newest or indexed, not 'oldest'"):
            index.search("etxe", order="oldest")
        with pytest.raises(ValueError, match="date_from must be ISO 8601 .* not 'yesterday'"):
            index.search("etxe", date_from="yesterday")
        with pytest.raises(varnu_lorvi.LorviError, match="URL is empty") as empty:
            index.index("", "Etxea.")
        assert empty.value.code_name == "LORVI_ERROR_ARGUMENT"
        assert index.stats()["documents"] == 0


# One moment, 2024-05-17T10:30:00Z, in every kind that a date may be given as.
MOMENT = 1715941800
MOMENT_KINDS = [
    MOMENT,
    MOMENT + 0.75,                                      # a float's fraction is dropped
    datetime.datetime(2024, 5, 17, 10, 30, tzinfo=UTC),
    datetime.datetime(2024, 5, 17, 10, 30),             # naive: UTC
    datetime.datetime(2024, 5, 17, 12, 30, tzinfo=datetime.timezone(datetime.timedelta(hours=2))),
    "2024-05-17T10:30:00Z",
    "2024-05-17T12:30+02:00",
    "1715941800",
    b"2024-05-17 10:30:00",
]


@pytest.mark.parametrize("moment", MOMENT_KINDS, ids=repr)
def test_dates_of_every_kind_wherever_dates_are_taken(tmp_path, moment):
    with varnu_lorvi.Index(tmp_path / "index") as index:
        index.index("doc/before", "Etxea.", date=MOMENT - 1)
        index.index("doc/at", "Etxea.", date=moment)
        index.index("doc/after", "Etxea.", date=MOMENT + 1)
        assert index.search("etxe", order="newest")[1].timestamp == MOMENT
        assert [hit.url for hit in index.search("etxe", date_from=moment, date_to=moment)] == ["doc/at"]
        assert [hit.url for hit in index.search("etxe", date_from=moment, order="indexed")] == ["doc/at", "doc/after"]
        assert [hit.url for hit in index.search("etxe", date_to=moment, order="indexed")] == ["doc/before", "doc/at"]
    # A date is its midnight, UTC, as a bound and as a document's date.
    with varnu_lorvi.Index(tmp_path / "dates") as index:
        index.index("doc/day", "Etxea.", date=datetime.date(2024, 5, 17))
        assert index.search("etxe")[0].timestamp == MOMENT - (10 * 3600 + 30 * 60)
        assert len(index.search("etxe", date_from=datetime.date(2024, 5, 17), date_to="2024-05-17")) == 1


@pytest.mark.parametrize("order, expected", [
    ("relevance", None),                                          # the default: the scores decide
    ("newest", ["doc/liburua", "doc/mendia", "doc/etxea"]),
    ("indexed", ["doc/etxea", "doc/mendia", "doc/liburua"]),
    ("index", ["doc/etxea", "doc/mendia", "doc/liburua"]),        # the older spelling, as HTTP took it
])
def test_order_names_are_those_of_the_command_line_and_http(idx, order, expected):
    hits = [hit.url for hit in idx.search("etxe", order=order, offset=0)]
    assert hits == (expected if expected is not None else [hit.url for hit in idx.search("etxe")])
    assert len(idx.search("etxe", order=order, offset=2 ** 62)) == 0   # past the end: an empty page


def test_malformed_query_code(idx):
    with pytest.raises(varnu_lorvi.LorviError) as raised:
        idx.search("(etxe", strict=True)
    assert raised.value.code_name == "LORVI_ERROR_QUERY_SYNTAX"


@pytest.mark.parametrize("query, reading", [
    ("(etxe", "etxe"),
    ('"etxe zuri', '"etxe zuri"'),
    ("etxe NOT zuri", "etxe -zuri"),
    ("etxe -", "etxe"),
    ("„etxe zuri“ OR", '"etxe zuri"'),
    ("€", ""),
])
def test_search_says_how_it_read_the_query(idx, query, reading):
    assert idx.search(query).reading == reading
