"""The exception of varnu_lorvi; the native module raises it."""


class LorviError(Exception):
    """A document was not indexed or removed, an index could not be opened,
    a query was malformed (the message names the error, as
    "LORVI_ERROR_QUERY_SYNTAX: ..."), or its upkeep (compact, rebuild, stats)
    failed.

    status is the library's status code: 1 when the lemmatizer could not be
    loaded, 2 when the index could not be opened or a document was not
    indexed; for remove, compact, rebuild and stats, a named code of
    varnu/status.h (such as 12, LORVI_ERROR_STORE).
    """

    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status


LorviError.__module__ = "varnu_lorvi"
