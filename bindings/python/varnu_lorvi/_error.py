"""The exception of varnu_lorvi; the native module raises it."""


class LorviError(Exception):
    """A document was not indexed or removed, an index could not be opened,
    a query was malformed (the message names the error, as
    "LORVI_ERROR_QUERY_SYNTAX: ..."), or its upkeep (compact, rebuild, stats)
    failed.

    The message says what happened. status is the library's status code: 1
    when the lemmatizer could not be loaded, 2 when the index could not be
    opened or the operation failed. code is the named result code of
    varnu/status.h (LORVI_ERROR_NO_SPACE is 9, ...), and code_name its name
    ("LORVI_ERROR_NO_SPACE").
    """

    def __init__(self, status: int, message: str, code: int = 12,
                 code_name: str = "LORVI_ERROR_STORE") -> None:
        super().__init__(message)
        self.status = status
        self.code = code
        self.code_name = code_name


LorviError.__module__ = "varnu_lorvi"
