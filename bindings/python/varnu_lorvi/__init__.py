"""Full-text search for Basque documents: a query word finds every inflected
form filed under its lemma key.

    with varnu_lorvi.Index(path) as idx:
        idx.index("doc1", "Etxean gaude.")
        for url in idx.lookup("etxe"):
            print(url)
        for hit in idx.search("etxe", limit=10):
            print(hit.url, hit.score, hit.snippet)

Strings are str or bytes, UTF-8. An index and its results belong to one
thread at a time; the GIL is released while they read or write the index.
"""
from ._error import LorviError
from ._native import Batch, Hit, Index, Results, SearchResults, backup, check, lemma

__all__ = ["Batch", "Hit", "Index", "LorviError", "Results", "SearchResults", "backup", "check", "lemma"]
