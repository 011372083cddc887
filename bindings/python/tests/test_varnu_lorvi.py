# Tests of the Python module varnu_lorvi on the package found on sys.path
# (the build tree's, or an installed one): indexing and lookup, lemma keys,
# the life of result iterators, and bad arguments raising Python exceptions.
import gc
import os
import threading

import pytest

import varnu_lorvi

DOCUMENTS = [
    ("doc/etxea", "Etxean gaude, eta gero etxera goaz.", "text/plain"),
    ("doc/mendia", "<html><head><title>Mendia</title></head><body><p>Mendira igo gara.</p></body></html>",
     "text/html"),
    ("doc/liburua", "Liburuak irakurri ditugu etxeko egongelan.", "text/plain"),
]


@pytest.fixture
def idx(tmp_path):
    with varnu_lorvi.Index(tmp_path / "index") as index:
        for url, text, mime in DOCUMENTS:
            index.index(url, text, mime)
        yield index


@pytest.mark.parametrize("query, expected", [
    ("etxe", ["doc/etxea", "doc/liburua"]),       # etxean, etxera; etxeko
    ("etxera", ["doc/etxea", "doc/liburua"]),     # any form finds every form
    ("mendi", ["doc/mendia"]),                    # through the text/html path
    ("liburu etxe", ["doc/liburua"]),             # every word must match
    (b"Etxeak", ["doc/etxea", "doc/liburua"]),    # bytes, any case
    ("itsaso", []),
])
def test_lookup_finds_every_inflected_form_in_indexing_order(idx, query, expected):
    assert list(idx.lookup(query)) == expected


WORD_RULE_DOCUMENTS = [
    ("iruna", "Iruñean bizi naiz."),
    ("koadroa", "Ireki elkarrizketa-koadroa eta sakatu F5."),
    ("datuak", "Sortu datu-taulak 2024an."),
    ("taula", "Taula bat eta zutabe bat."),
    ("dvorak", "Dvořák eta Škoda, Sebastián eta λόγος, Москва."),
    ("bertsioa", "LibreOffice 7.4 bertsioa, 1.000 euro, 3,5 puntu; Node.js eta www.euskadi.eus."),
]


@pytest.mark.parametrize("query, expected", [
    ("Iruñea", ["iruna"]),                        # ñ is a letter
    ("Dvořák", ["dvorak"]),                       # so are the letters of every script
    ("škoda", ["dvorak"]),
    ("λόγος", ["dvorak"]),
    ("москва", ["dvorak"]),
    ("Dvorak", ["dvorak"]),                       # without accents, the accented forms
    ("Sebastian", ["dvorak"]),
    ("Sebastián", ["dvorak"]),
    ("Sebastían", []),                            # with accents, the forms as written
    ("7.4", ["bertsioa"]),                        # numbers with points and commas
    ("LibreOffice 7.4", ["bertsioa"]),
    ("1.000 euro", ["bertsioa"]),
    ("3,5", ["bertsioa"]),
    ("Node.js", ["bertsioa"]),                    # dotted names, and their parts
    ("node", ["bertsioa"]),
    ("www.euskadi.eus", ["bertsioa"]),
    ("euskadi", ["bertsioa"]),
    ("elkarrizketa", ["koadroa"]),                # a part finds the compound
    ("datu-taula", ["datuak"]),                   # and so does the whole compound
    ("F5", ["koadroa"]),                          # numbers are words
    ("2024", ["datuak"]),
    ("taula -zutabe", ["datuak"]),
    ("taula OR F5", ["koadroa", "datuak", "taula"]),
    ('"zutabe bat"', ["taula"]),
    ('"bat zutabe"', []),
    ("tau*", ["taula"]),
])
def test_the_word_rule_and_the_query_language(tmp_path, query, expected):
    with varnu_lorvi.Index(tmp_path / "index") as index:
        for url, text in WORD_RULE_DOCUMENTS:
            index.index(url, text)
        assert list(index.lookup(query)) == expected


@pytest.mark.parametrize("query, message", [
    ('"etxe', "unbalanced quote: the phrase opened at character 1 is not closed"),
    ("(etxe", "unbalanced parenthesis: '(' at character 1 is not closed"),
    ("etxe OR", "'OR' at character 6 needs a word, phrase or group on each side"),
    ("Dvořák «etxe", "unbalanced quote: the phrase opened at character 8 is not closed"),
    ("-etxe", "only exclusions from character 1 on: '-' needs a word, phrase or group "
              "to exclude from"),
    ("", "the query holds no word"),
])
def test_malformed_queries_raise_lorvi_error_when_read_strictly(idx, query, message):
    with pytest.raises(varnu_lorvi.LorviError) as failure:
        idx.lookup(query, strict=True)
    assert failure.value.status == 2
    assert failure.value.code_name == "LORVI_ERROR_QUERY_SYNTAX"
    assert str(failure.value) == message


@pytest.mark.parametrize("query, expected", [
    ('"etxe', ["doc/etxea", "doc/liburua"]),      # a quote left open closes at the end
    ("(etxe", ["doc/etxea", "doc/liburua"]),
    ("etxe OR", ["doc/etxea", "doc/liburua"]),    # an operator without operand is a blank
    ("etxe -", ["doc/etxea", "doc/liburua"]),
    ("etxe NOT liburu", ["doc/etxea"]),           # NOT and AND in capitals are operators
    ("etxe AND liburu", ["doc/liburua"]),
    ("“irakurri ditugu”", ["doc/liburua"]),       # typographic quotes make a phrase
    ("«ditugu irakurri»", []),
    ("€", []),                                    # no word: nothing, not an error
    ("", []),
])
def test_lookup_reads_what_people_type(idx, query, expected):
    assert list(idx.lookup(query)) == expected


def test_documents_survive_reopening_and_a_url_is_replaced(tmp_path):
    path = str(tmp_path / "index")
    with varnu_lorvi.Index(path) as index:
        index.index("doc1", "Etxean gaude.")          # mime defaults to text/plain
        index.index("doc2", "Mendian gaude.")
    with varnu_lorvi.Index(path.encode()) as index:
        assert list(index.lookup("etxe")) == ["doc1"]
        index.index("doc1", "Mendira noa.")
        assert list(index.lookup("mendi")) == ["doc2", "doc1"]
        assert list(index.lookup("etxe")) == []


def test_a_directory_of_other_files_is_refused_unless_asked(tmp_path):
    documents = tmp_path / "documents"
    documents.mkdir()
    (documents / "letter.txt").write_text("Kaixo.")
    with pytest.raises(varnu_lorvi.LorviError) as refused:
        varnu_lorvi.Index(documents)
    assert refused.value.code_name == "LORVI_ERROR_NOT_AN_INDEX"
    assert "holds other files" in str(refused.value)
    assert sorted(os.listdir(documents)) == ["letter.txt"]
    with varnu_lorvi.Index(documents, create_in_existing=True) as index:
        index.index("doc1", "Etxean gaude.")
    with varnu_lorvi.Index(documents) as index:
        assert list(index.lookup("etxe")) == ["doc1"]


def test_non_ascii_urls_come_back_unchanged(tmp_path):
    with varnu_lorvi.Index(tmp_path / "index") as index:
        index.index("https://adibidea.eus/ñ-€-𝄞", "Etxean.")
        index.index(b"bytes/\xff\xfe", "Etxera.")          # not UTF-8: a surrogate escape
        urls = list(index.lookup("etxe"))
    assert urls[0] == "https://adibidea.eus/ñ-€-𝄞"
    assert urls[1].encode("utf-8", "surrogateescape") == b"bytes/\xff\xfe"


def test_forms_of_one_word_share_a_lemma_key():
    keys = {varnu_lorvi.lemma(word) for word in ["etxe", "etxean", "etxera", "Etxeak", b"etxeko"]}
    assert len(keys) == 1
    assert varnu_lorvi.lemma("etxean") != varnu_lorvi.lemma("mendian")
    assert isinstance(varnu_lorvi.lemma("zzqx"), str)


def test_failures_raise_lorvi_error_with_the_status(tmp_path):
    with varnu_lorvi.Index(tmp_path / "index") as index:
        with pytest.raises(varnu_lorvi.LorviError) as failure:
            index.index("doc", "Etxean.", "application/pdf")
        assert failure.value.status == 2
        with pytest.raises(varnu_lorvi.LorviError):
            index.index("doc", "", "text/plain")
        assert list(index.lookup("etxe")) == []
    assert not issubclass(varnu_lorvi.LorviError, IndexError)

    not_a_directory = tmp_path / "file"
    not_a_directory.write_text("x")
    with pytest.raises(varnu_lorvi.LorviError) as failure:
        varnu_lorvi.Index(not_a_directory)
    assert failure.value.status == 2


def test_remove_tells_removed_from_absent_and_takes_everything_out(idx):
    assert idx.remove("doc/etxea") is True
    assert idx.remove("doc/etxea") is False
    assert idx.remove(b"no/such/url") is False
    assert list(idx.lookup("etxe")) == ["doc/liburua"]
    stats = idx.stats()
    assert stats["documents"] == 2
    assert stats["removed_records"] == 0
    assert set(stats["databases"]) >= {"urldb", "formdb", "trigramdb", "lemmadb"}
    idx.index("doc/etxea", "Etxera itzuli gara.")
    assert list(idx.lookup("etxe")) == ["doc/liburua", "doc/etxea"]


def test_a_batch_commits_as_a_whole_and_is_undone_when_the_block_raises(tmp_path):
    with varnu_lorvi.Index(tmp_path / "index") as index:
        with index.batch():
            for i in range(30):
                index.index("doc/%d" % i, "Etxean gaude %d." % i)
            assert index.remove("doc/3") is True
            assert index.remove("doc/none") is False
            # Queries read the index as it was before the batch.
            assert list(index.lookup("etxe")) == []
            with pytest.raises(varnu_lorvi.LorviError, match="this instance has one open already") as busy:
                index.begin_batch()
            assert busy.value.code_name == "LORVI_ERROR_BUSY"
            with pytest.raises(varnu_lorvi.LorviError, match="compact the index: this instance has a batch") as busy:
                index.compact()
            assert busy.value.code_name == "LORVI_ERROR_BUSY"
        assert len(list(index.lookup("etxe"))) == 29
        with pytest.raises(RuntimeError):
            with index.batch():
                index.index("doc/undone", "Mendian gaude.")
                raise RuntimeError("the caller changed its mind")
        assert list(index.lookup("mendi")) == []
        # A document the batch refuses is refused at once; the batch goes on.
        with index.batch():
            with pytest.raises(varnu_lorvi.LorviError) as refused:
                index.index("doc/empty", "<p></p>", "text/html")
            assert refused.value.code_name == "LORVI_ERROR_NO_TEXT"
            index.index("doc/mendia", "Mendian gaude.")
        assert list(index.lookup("mendi")) == ["doc/mendia"]
        with pytest.raises(varnu_lorvi.LorviError, match="cannot commit: no batch is open") as none_open:
            index.commit_batch()
        assert none_open.value.code_name == "LORVI_ERROR_ARGUMENT"
        with pytest.raises(varnu_lorvi.LorviError, match="cannot abort: no batch is open"):
            index.abort_batch()
        # Closing the index undoes a batch still open.
        index.begin_batch()
        index.index("doc/lost", "Itsasoan gaude.")
    with varnu_lorvi.Index(tmp_path / "index") as index:
        assert list(index.lookup("itsaso")) == []
        assert index.stats()["documents"] == 30


def test_one_document_replaced_many_times_keeps_the_index_small(tmp_path):
    text = " ".join("hitz%s" % chr(97 + i % 26) * (1 + i % 3) for i in range(300))
    with varnu_lorvi.Index(tmp_path / "index") as index:
        for i in range(200):
            index.index("doc", text + (" etxean" if i % 2 else " mendian"))
        stats = index.stats()
        assert stats["documents"] == 1 and stats["removed_identifiers"] == 0
        assert stats["last_identifier"] == 200
        assert stats["stale_lemma_links"] == 1             # "mendian" is in no document now
        report = index.compact()
        assert report["purged_records"] == 0
        assert report["purged_lemma_links"] == 1
        assert report["bytes_after"] <= report["bytes_before"]
        assert index.rebuild() == 1
        assert list(index.lookup("etxe")) == ["doc"]
        assert list(index.lookup("mendi")) == []


def test_stats_count_what_the_index_holds_and_compact_what_it_purged(tmp_path):
    texts = {"doc/%d" % i: "Etxean gaude. Hitz%s berezia." % chr(97 + i) for i in range(6)}
    with varnu_lorvi.Index(tmp_path / "fresh") as fresh:
        fresh.index("doc/0", texts["doc/0"])
        expected = fresh.stats()
    with varnu_lorvi.Index(tmp_path / "index") as index:
        for url, text in texts.items():
            index.index(url, text)
    with varnu_lorvi.Index(tmp_path / "index") as index:          # reopened: trigrams filed
        for url in list(texts)[1:]:
            assert index.remove(url) is True
        stats = index.stats()
        assert (stats["forms"], stats["lemma_keys"]) == (expected["forms"], expected["lemma_keys"])
        assert stats["stale_lemma_links"] == 5 and stats["removed_records"] > 0
        report = index.compact()
        assert report["purged_records"] == stats["removed_records"]
        assert report["purged_lemma_links"] == stats["stale_lemma_links"]
        after = index.stats()
        assert (after["removed_records"], after["stale_lemma_links"]) == (0, 0)
        assert after["lemma_keys"] == expected["lemma_keys"]
        assert index.remove("doc/0") is True
        emptied = index.stats()
        assert (emptied["documents"], emptied["forms"], emptied["lemma_keys"]) == (0, 0, 0)
        index.compact()
        assert index.stats()["stale_lemma_links"] == 0


@pytest.mark.parametrize("url,text,mime,code_name,words", [
    ("doc", "Etxean.", "application/pdf", "LORVI_ERROR_UNSUPPORTED_MIME", "application/pdf"),
    ("doc", "Etxean.", "text/htm", "LORVI_ERROR_UNSUPPORTED_MIME", "text/htm"),
    ("doc", "", "text/plain", "LORVI_ERROR_NO_TEXT", "no text"),
    ("doc", "<html><body><script>etxean</script></body></html>", "text/html", "LORVI_ERROR_NO_TEXT",
     "no visible text"),
    ("doc", '<meta charset="x-nonesuch"><p>Etxean.</p>', "text/html", "LORVI_ERROR_CHARSET", "x-nonesuch"),
])
def test_errors_say_what_happened_and_carry_the_named_code(tmp_path, url, text, mime, code_name, words):
    with varnu_lorvi.Index(tmp_path / "index") as index:
        with pytest.raises(varnu_lorvi.LorviError) as failure:
            index.index(url, text, mime)
    message = str(failure.value)
    assert words in message and "'doc'" in message
    assert ".cc" not in message and "BDB" not in message
    assert failure.value.code_name == code_name
    assert failure.value.status == 2


def test_opening_failure_names_the_reason(tmp_path):
    missing = tmp_path / "no" / "such" / "index"
    with pytest.raises(varnu_lorvi.LorviError) as failure:
        varnu_lorvi.Index(missing)
    assert failure.value.code_name == "LORVI_ERROR_NO_INDEX"
    assert str(missing) in str(failure.value)


def test_backup_and_check(tmp_path, capfd):
    with varnu_lorvi.Index(tmp_path / "index") as index:
        index.index("doc1", "Etxean gaude.")
        varnu_lorvi.backup(tmp_path / "index", tmp_path / "copy")
    assert varnu_lorvi.check(tmp_path / "copy") == []
    with varnu_lorvi.Index(tmp_path / "copy") as copy:
        assert list(copy.lookup("etxe")) == ["doc1"]
    with pytest.raises(varnu_lorvi.LorviError) as failure:
        varnu_lorvi.backup(tmp_path / "index", tmp_path / "copy")
    assert "exists" in str(failure.value)
    with pytest.raises(varnu_lorvi.LorviError) as failure:
        varnu_lorvi.check(tmp_path / "nothing")
    assert failure.value.code_name == "LORVI_ERROR_NO_INDEX"
    assert capfd.readouterr().err == ""


def test_results_outlive_their_index(tmp_path):
    index = varnu_lorvi.Index(tmp_path / "index")
    index.index("doc1", "Etxean.")
    index.index("doc2", "Etxera.")
    results = index.lookup("etxe")
    index.close()
    assert index.closed
    assert next(results) == "doc1"
    del index
    gc.collect()
    assert list(results) == ["doc2"]
    with pytest.raises(StopIteration):
        next(results)
    results.close()   # idempotent after the end


def test_results_read_their_snapshot_and_close_at_the_end_on_close_and_on_collection(tmp_path):
    with varnu_lorvi.Index(tmp_path / "index") as index:
        index.index("doc1", "Etxean.")
        index.index("doc2", "Etxera.")

        results = index.lookup("etxe")
        assert next(results) == "doc1"
        # An open iterator reads its snapshot: indexing goes ahead, and the
        # new document is not among its results.
        index.index("doc3", "Etxetik.")
        assert next(results) == "doc2"
        with pytest.raises(StopIteration):
            next(results)
        results.close()
        results.close()
        with pytest.raises(StopIteration):
            next(results)
        assert list(index.lookup("etxe")) == ["doc1", "doc2", "doc3"]

        results = index.lookup("etxe")
        assert next(results) == "doc1"
        del results            # collected here: its native iterator goes with it
        gc.collect()
        index.index("doc4", "Etxeko.")

        with index.lookup("etxe") as results:
            assert next(results) == "doc1"
        index.index("doc5", "Etxez.")

        assert list(index.lookup("etxe")) == ["doc1", "doc2", "doc3", "doc4", "doc5"]
        index.index("doc6", "Etxeraino.")   # exhausted: its snapshot is gone


def test_a_closed_index_refuses_work(tmp_path):
    index = varnu_lorvi.Index(tmp_path / "index")
    index.close()
    index.close()
    for call in (lambda: index.index("doc", "Etxean."), lambda: index.lookup("etxe"),
                 lambda: index.remove("doc"), index.compact, index.rebuild, index.stats):
        with pytest.raises(ValueError, match="closed"):
            call()


BAD_TEXTS = [
    (None, TypeError),
    (5, TypeError),
    (["etxe"], TypeError),
    ("\ud800", UnicodeEncodeError),      # a lone surrogate is not UTF-8
    ("etxe\0mendi", ValueError),         # would be cut short at the NUL
    (b"etxe\0", ValueError),
]


@pytest.mark.parametrize("value, error", BAD_TEXTS)
@pytest.mark.parametrize("call", [
    lambda index, value: index.index(value, "Etxean.", "text/plain"),
    lambda index, value: index.index("doc", value, "text/plain"),
    lambda index, value: index.index("doc", "Etxean.", value),
    lambda index, value: index.lookup(value),
    lambda index, value: varnu_lorvi.lemma(value),
    lambda index, value: index.remove(value),
], ids=["url", "text", "mime", "query", "lemma", "remove"])
def test_bad_arguments_raise_python_exceptions(idx, call, value, error):
    with pytest.raises(error):
        call(idx, value)
    assert list(idx.lookup("etxe")) == ["doc/etxea", "doc/liburua"]


@pytest.mark.parametrize("path, error", [
    (None, TypeError), (5, TypeError), ("\ud800", UnicodeEncodeError), ("a\0b", ValueError),
])
def test_bad_paths_raise_python_exceptions(path, error):
    with pytest.raises(error):
        varnu_lorvi.Index(path)


def test_missing_arguments_raise_type_error(idx):
    with pytest.raises(TypeError):
        idx.index("doc")
    with pytest.raises(TypeError):
        idx.lookup()
    with pytest.raises(TypeError):
        varnu_lorvi.Index()


def test_threads_with_their_own_indexes(tmp_path):
    failures = []

    def work(n):
        try:
            with varnu_lorvi.Index(tmp_path / str(n)) as index:
                for i in range(20):
                    index.index(f"t{n}/{i}", "Etxean gaude." if i % 2 else "Mendira goaz.")
                    varnu_lorvi.lemma("etxera")
                expected = [f"t{n}/{i}" for i in range(1, 20, 2)]
                for _ in range(10):
                    if list(index.lookup("etxe")) != expected:
                        failures.append(n)
        except Exception as error:   # reported below: a thread's exception is otherwise lost
            failures.append(error)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


def test_the_package_carries_type_hints():
    package = os.path.dirname(varnu_lorvi.__file__)
    assert os.path.exists(os.path.join(package, "__init__.pyi"))
    assert os.path.exists(os.path.join(package, "py.typed"))
    assert varnu_lorvi.Index.lookup.__doc__ and varnu_lorvi.lemma.__doc__


def test_index_directory_files_a_site_and_later_only_what_changed(tmp_path):
    site = tmp_path / "gunea"
    (site / "albisteak").mkdir(parents=True)
    (site / "index.html").write_text("<title>Hasiera</title><p>Etxean gaude.</p>")
    (site / "albisteak" / "bi hitz.html").write_text("<title>Albistea</title><p>Mendira goaz.</p>")
    (site / "ohar.md").write_text("Etxera goaz.")
    with varnu_lorvi.Index(tmp_path / "idx") as idx:
        first = idx.index_directory(site, base_url="https://adibidea.eus/", source="gunea", include=["*.md"])
        assert (first["added"], first["changed"], first["removed"], first["failed"]) == (3, 0, 0, 0)
        assert sorted(idx.lookup("etxe")) == ["https://adibidea.eus/index.html", "https://adibidea.eus/ohar.md"]
        assert idx.search("mendi")[0].title == "Albistea"
        (site / "index.html").unlink()
        (site / "albisteak" / "bi hitz.html").write_text("<title>Albistea</title><p>Itsasora goaz.</p>")
        second = idx.index_directory(site, base_url="https://adibidea.eus/", source="gunea", include=["*.md"])
        assert (second["added"], second["changed"], second["removed"], second["unchanged"]) == (0, 1, 1, 1)
        assert list(idx.lookup("itsaso")) == ["https://adibidea.eus/albisteak/bi%20hitz.html"]
        assert list(idx.lookup("gaude")) == []
        with pytest.raises(varnu_lorvi.LorviError) as raised:
            idx.index_directory(tmp_path / "ez-dago")
        assert raised.value.code_name == "LORVI_ERROR_ARGUMENT"
