-- varnu_lorvi 1.0: the Basque lemma dictionary, the word-rule parser, and the
-- configuration basque_lemma that joins them.
\echo Use "CREATE EXTENSION varnu_lorvi" to load this file. \quit

CREATE FUNCTION basque_lemma_init(internal) RETURNS internal
    AS 'MODULE_PATHNAME', 'varnu_lorvi_lemma_init' LANGUAGE C STRICT;
CREATE FUNCTION basque_lemma_lexize(internal, internal, internal, internal) RETURNS internal
    AS 'MODULE_PATHNAME', 'varnu_lorvi_lemma_lexize' LANGUAGE C STRICT;
CREATE TEXT SEARCH TEMPLATE basque_lemma (INIT = basque_lemma_init, LEXIZE = basque_lemma_lexize);
CREATE TEXT SEARCH DICTIONARY basque_lemma (TEMPLATE = basque_lemma);
COMMENT ON TEXT SEARCH DICTIONARY basque_lemma IS 'Basque lemma keys of the varnu lorvi library';

CREATE FUNCTION basque_words_start(internal, int4) RETURNS internal
    AS 'MODULE_PATHNAME', 'varnu_lorvi_words_start' LANGUAGE C STRICT;
CREATE FUNCTION basque_words_gettoken(internal, internal, internal) RETURNS internal
    AS 'MODULE_PATHNAME', 'varnu_lorvi_words_gettoken' LANGUAGE C STRICT;
CREATE FUNCTION basque_words_end(internal) RETURNS void
    AS 'MODULE_PATHNAME', 'varnu_lorvi_words_end' LANGUAGE C STRICT;
CREATE FUNCTION basque_words_lextype(internal) RETURNS internal
    AS 'MODULE_PATHNAME', 'varnu_lorvi_words_lextype' LANGUAGE C STRICT;
CREATE TEXT SEARCH PARSER basque_words (
    START = basque_words_start,
    GETTOKEN = basque_words_gettoken,
    END = basque_words_end,
    LEXTYPES = basque_words_lextype,
    HEADLINE = pg_catalog.prsd_headline);
COMMENT ON TEXT SEARCH PARSER basque_words IS 'Words by the varnu lorvi index rule';

CREATE TEXT SEARCH CONFIGURATION basque_lemma (PARSER = basque_words);
ALTER TEXT SEARCH CONFIGURATION basque_lemma ADD MAPPING FOR word WITH basque_lemma;
COMMENT ON TEXT SEARCH CONFIGURATION basque_lemma IS 'Basque text search by lemma keys (varnu lorvi)';
