-- The extension in a fresh cluster: the configuration, the dictionary, the
-- parser, a GIN-indexed table, ranking, headlines and bad input.
CREATE EXTENSION varnu_lorvi;

-- Inflected forms share the lemma's key.
SELECT to_tsvector('basque_lemma', 'Etxean gaude') @@ to_tsquery('basque_lemma', 'etxe');
SELECT to_tsvector('basque_lemma', 'Etxeak, etxera eta etxean: mendiak.');
SELECT ts_lexize('basque_lemma', 'Etxeak');
SELECT to_tsquery('basque_lemma', 'etxeetan & (mendira | Bilbon)');

-- The parser keeps the index's word rule: letters of every script belong to
-- words, numbers and dotted names are words, addresses are skipped, and
-- blanks cover the rest of the text.
SELECT alias, token FROM ts_debug('basque_lemma', 'kafé www.example.eus well-known, 3.14 x');
SELECT alias, token FROM ts_debug('basque_lemma', 'Dvořák Škoda λόγος Москва 1.000 3,5 Node.js € http://a.eus/b');
SELECT * FROM ts_token_type('basque_words');

-- A GIN index answers inflected queries.
CREATE TABLE docs (id serial PRIMARY KEY, body text NOT NULL);
INSERT INTO docs (body) VALUES
  ('Etxean gaude, eta bihar mendira goaz.'),
  ('Mendian elurra dago.'),
  ('Etxeak handiak dira herri honetan.'),
  ('Liburuak etxera ekarri ditugu.');
INSERT INTO docs (body) SELECT 'Beste testu bat, zenbakia ' || g FROM generate_series(1, 2000) AS g;
CREATE INDEX docs_body ON docs USING gin (to_tsvector('basque_lemma', body));
ANALYZE docs;
SET enable_seqscan = off;
EXPLAIN (COSTS OFF)
  SELECT id FROM docs WHERE to_tsvector('basque_lemma', body) @@ to_tsquery('basque_lemma', 'etxe');
SELECT id FROM docs WHERE to_tsvector('basque_lemma', body) @@ to_tsquery('basque_lemma', 'etxeetan') ORDER BY id;
SELECT id FROM docs WHERE to_tsvector('basque_lemma', body) @@ to_tsquery('basque_lemma', 'mendi') ORDER BY id;
SELECT id FROM docs WHERE to_tsvector('basque_lemma', body) @@ phraseto_tsquery('basque_lemma', 'etxeetan gaude');
SELECT id FROM docs WHERE to_tsvector('basque_lemma', body) @@ websearch_to_tsquery('basque_lemma', 'etxe -liburu')
  ORDER BY id;
RESET enable_seqscan;

-- A table partitioned by date (the README's worked example): the index on
-- the parent is made on every partition, and a query on one month reads only
-- that month's partition.
CREATE TABLE articles (published date NOT NULL, source text, body text NOT NULL)
    PARTITION BY RANGE (published);
CREATE TABLE articles_2024_01 PARTITION OF articles FOR VALUES FROM ('2024-01-01') TO ('2024-02-01');
CREATE TABLE articles_2024_02 PARTITION OF articles FOR VALUES FROM ('2024-02-01') TO ('2024-03-01');
CREATE INDEX articles_body ON articles USING gin (to_tsvector('basque_lemma', body));
INSERT INTO articles VALUES ('2024-01-10', 'a', 'Etxean gaude.'), ('2024-02-10', 'b', 'Etxera goaz, etxeetara.'),
                            ('2024-02-11', 'a', 'Mendian gaude.'), ('2024-02-12', 'b', 'Gaur etxean.');
SELECT indexrelid::regclass FROM pg_index WHERE indrelid = 'articles_2024_02'::regclass;
SET enable_seqscan = off;
EXPLAIN (COSTS OFF) SELECT body FROM articles
  WHERE to_tsvector('basque_lemma', body) @@ to_tsquery('basque_lemma', 'etxeetan')
    AND published >= '2024-02-01' AND published < '2024-03-01';
SELECT published, ts_headline('basque_lemma', body, q)
  FROM articles, to_tsquery('basque_lemma', 'etxeetan') AS q
 WHERE to_tsvector('basque_lemma', body) @@ q
   AND published >= '2024-02-01' AND published < '2024-03-01'
 ORDER BY ts_rank(to_tsvector('basque_lemma', body), q) DESC;
RESET enable_seqscan;

-- Ranking: the document with more forms of the word ranks first.
INSERT INTO docs (body) VALUES ('Etxe bat, etxeak eta etxeetako jendea.');
SELECT id, round(ts_rank(to_tsvector('basque_lemma', body), q)::numeric, 4) AS rank
  FROM docs, to_tsquery('basque_lemma', 'etxe') AS q
  WHERE to_tsvector('basque_lemma', body) @@ q ORDER BY rank DESC, id;

-- Headlines mark the written forms.
SELECT ts_headline('basque_lemma', 'Gaur etxean gaude; bihar etxera goaz, kafé hartzera.',
                   to_tsquery('basque_lemma', 'etxe'));
SELECT ts_headline('basque_lemma', 'Mendira!', to_tsquery('basque_lemma', 'mendi'), 'StartSel=[, StopSel=]');

-- The unknown option: a word the analyser does not know may be lower-cased;
-- known words keep their key.
CREATE TEXT SEARCH DICTIONARY basque_lemma_lower (TEMPLATE = basque_lemma, unknown = lower);
SELECT ts_lexize('basque_lemma_lower', 'Kwzqx') = ARRAY[lower((ts_lexize('basque_lemma', 'Kwzqx'))[1])];
SELECT ts_lexize('basque_lemma_lower', 'Bilbon') = ts_lexize('basque_lemma', 'Bilbon');
CREATE TEXT SEARCH DICTIONARY basque_lemma_bad (TEMPLATE = basque_lemma, unknown = upper);
CREATE TEXT SEARCH DICTIONARY basque_lemma_bad (TEMPLATE = basque_lemma, colour = red);

-- Bad input: invalid UTF-8 is refused by the server before the parser sees it;
-- very long words and every character from U+0001 to U+07FF are harmless.
SELECT to_tsvector('basque_lemma', convert_from('\x45747865616eff'::bytea, 'UTF8'));
SELECT length(to_tsvector('basque_lemma', repeat('a', 100000)));
SELECT length(to_tsvector('basque_lemma', repeat('etxean ', 100000)));
SELECT length(to_tsvector('basque_lemma', string_agg(chr(i), '' ORDER BY i)))
  FROM generate_series(1, 2047) AS i;
SELECT to_tsvector('basque_lemma', ''), to_tsvector('basque_lemma', ',.;: !');
-- A long stretch without words goes through whole, in pieces, without notices.
SELECT ts_headline('basque_lemma', repeat('€', 3000) || ' etxean', to_tsquery('basque_lemma', 'etxe'),
                   'HighlightAll=true') = repeat('€', 3000) || ' <b>etxean</b>';
