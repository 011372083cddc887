/* lemmatizer.cc: the lemma key of a word form, cut out of the first analysis that
 * the transducer engine delivers for it (a guessed stem for words the lexicon
 * does not know, the word in lower case when there is no analysis at all).
 * Owns the engine's one-time set-up, the file test before a load, and the one
 * lock that serialises every engine call (the engine keeps its working state
 * in process-wide variables). */
#include "lemmatizer.h"
#include "lemmatizer_internal.h"

#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>

namespace {

GMutex lemmatizer_lock;  // static storage: usable without initialisation, never cleared
bool initialised = false;
LemmatizerAnalyses* current_collector = nullptr;  // set only inside lemmatizer_analyse

// The engine's characters are Latin-1 bytes, words and keys are UTF-8. The
// word in Latin-1 into out (which must hold strlen(word) + 1 bytes) when it is
// valid UTF-8 whose characters are all below U+0100; else false, and the word
// goes to the engine as it is (it then matches only where it is ASCII).
bool latin1_of_utf8(const char* word, char* out) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(word);
    for (; *p != '\0'; p++) {
        if (*p < 0x80) {
            *out++ = char(*p);
        } else if ((*p == 0xC2 || *p == 0xC3) && (p[1] & 0xC0) == 0x80) {
            *out++ = char(((*p & 0x03) << 6) | (p[1] & 0x3F));
            p++;
        } else {
            return false;
        }
    }
    *out = '\0';
    return true;
}

// Walks the engine over word for the analyses that weigh at most max_weight;
// with fallback, walks again for all of them when there was none. A net
// without guesses is walked once, for all of its analyses.
int analyse_within(Lemmatizer* handle, LemmatizerAnalyses* analyses, const char* word, float max_weight,
                   bool fallback) {
    std::string latin1(std::strlen(word) + 1, '\0');
    if (latin1_of_utf8(word, latin1.data())) word = latin1.c_str();
    g_mutex_lock(&lemmatizer_lock);
    current_collector = analyses;
    fst_set_continue(1);
    const FstNet* net = reinterpret_cast<const FstNet*>(handle);
    if (!fst_has_guesses(net)) max_weight = std::numeric_limits<float>::infinity();
    const FstInput* input = fst_prepare_input(net, word);
    int count = fst_apply_up_within(input, net, max_weight, lemmatizer_collect);
    if (count == 0 && fallback)
        count = fst_apply_up_within(input, net, std::numeric_limits<float>::infinity(), lemmatizer_collect);
    current_collector = nullptr;
    g_mutex_unlock(&lemmatizer_lock);
    return count;
}

// Lexicon and pattern analyses only: everything lighter than a guess.
constexpr float kLexiconWeights = fst_guess_weight / 2;

// What the tags of every verb form begin with.
constexpr char kVerbTags[] = "+vb";

// The tag of a conjugated (synthetic) verb form.
constexpr char kSyntheticVerbTag[] = "+vbsint";

// The tag of a subordinating prefix and the join to the word it precedes.
constexpr char kPrefixTags[] = "+cnjsub+";

// The lemma of an analysis "/lemma+...": its bytes from after the first "/"
// up to the first "+" behind it (or the verb behind a subordinating prefix),
// and whether that "+" opens the tag that the transducer's guesser puts behind
// a guessed stem. False when the analysis has no "/" followed later by a "+".
bool lemma_of(const char* analysis, const char** lemma, size_t* length, bool* guessed) {
    const char* slash = std::strchr(analysis, '/');
    const char* plus = std::strchr(analysis, '+');
    if (slash == nullptr || plus == nullptr || plus < slash) return false;
    *lemma = slash + 1;
    *length = size_t(plus - slash - 1);
    // A subordinating prefix joined to a verb ("ba+cnjsub+egon+vbsint..." of
    // "badago") is not the word's lemma: the verb behind it is.
    const size_t prefix = sizeof kPrefixTags - 1;
    const char* next = plus + prefix;
    const char* next_plus = std::strncmp(plus, kPrefixTags, prefix) == 0 ? std::strchr(next, '+') : nullptr;
    if (next_plus != nullptr && next_plus > next) {
        *lemma = next;
        *length = size_t(next_plus - next);
        plus = next_plus;
    }
    const size_t marker = sizeof fst_guess_tag - 1;
    *guessed = std::strncmp(plus, fst_guess_tag, marker) == 0 && (plus[marker] == '+' || plus[marker] == '\0');
    return true;
}

// Lowers, in place, the ASCII capitals and the Latin-1 capitals in UTF-8
// (0xC3 and a second byte from 0x80 to 0x9E but 0x97, the sign U+00D7); every
// other byte stays, so that UTF-8 stays valid.
void lower_in_place(char* text) {
    for (unsigned char* p = reinterpret_cast<unsigned char*>(text); *p != '\0'; p++) {
        if (*p == 0xC3 && p[1] >= 0x80 && p[1] <= 0x9E && p[1] != 0x97) {
            p[1] = static_cast<unsigned char>(p[1] + 0x20);
            p++;
        } else {
            *p = static_cast<unsigned char>(g_ascii_tolower(*p));
        }
    }
}

// Whether word is well-formed UTF-8 with a character past Latin-1, which the
// engine cannot read (its characters are Latin-1 bytes).
bool beyond_latin1(const char* word, int length) {
    bool beyond = false;
    for (int i = 0; i < length && !beyond; i++) {
        const unsigned char c = static_cast<unsigned char>(word[i]);
        beyond = c >= 0x80 && c != 0xC2 && c != 0xC3 && (c & 0xC0) != 0x80;
    }
    return beyond && g_utf8_validate(word, length, nullptr);
}

// The word as its own key: its capitals in lower case, every other byte kept;
// a word with letters past Latin-1 in lower case by Unicode's rules ("Škoda":
// "škoda").
char* word_key(const char* word) {
    const int length = int(std::strlen(word));
    if (beyond_latin1(word, length)) return g_utf8_strdown(word, length);
    char* key = g_strdup(word);
    lower_in_place(key);
    return key;
}

// Whether a point or a comma joins the letters of word: a dotted name or a
// number ("Node.js", "7.4", "3,5"). Such a word takes no Basque ending of its
// own, so it is its own key.
bool dotted(const char* word, int length) {
    return std::memchr(word, '.', size_t(length)) != nullptr || std::memchr(word, ',', size_t(length)) != nullptr;
}

// The word without its accents (every combining mark of its canonical
// decomposition dropped: "Dvořák": "Dvorak"), or null when it has none or is
// not well-formed UTF-8.
char* without_accents(const char* word, int length) {
    bool ascii = true;
    for (int i = 0; i < length && ascii; i++) ascii = static_cast<unsigned char>(word[i]) < 0x80;
    if (ascii || !g_utf8_validate(word, length, nullptr)) return nullptr;
    char* decomposed = g_utf8_normalize(word, length, G_NORMALIZE_NFD);
    if (decomposed == nullptr) return nullptr;
    GString* bare = g_string_sized_new(gsize(length));
    bool dropped = false;
    for (const char* p = decomposed; *p != '\0'; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        if (g_unichar_ismark(c)) {
            dropped = true;
            continue;
        }
        g_string_append_unichar(bare, c);
    }
    g_free(decomposed);
    if (!dropped || bare->len == 0) {
        g_string_free(bare, TRUE);
        return nullptr;
    }
    char* composed = g_utf8_normalize(bare->str, gssize(bare->len), G_NORMALIZE_NFC);
    g_string_free(bare, TRUE);
    return composed;
}

// Whether tags begin with one of the tags in the list.
bool tags_begin_with(const char* tags, std::initializer_list<const char*> list) {
    for (const char* tag : list) {
        const size_t length = std::strlen(tag);
        if (std::strncmp(tags, tag, length) == 0 && (tags[length] == '\0' || tags[length] == '+')) return true;
    }
    return false;
}

// Whether the tags behind a lemma make it a conjunction, a pronoun or a
// conjugated verb form: classes that the lexicon lists in full, so that a
// word it does not know is hardly one of them with an ending ("etak" is the
// name "ETA", not the conjunction "eta"; "dinak" not "din" of "ukan").
bool closed_class_tags(const char* tags) {
    return std::strncmp(tags, "+cnj", 4) == 0 || tags_begin_with(tags, {"+prn", kSyntheticVerbTag});
}

// The key of an unknown word from its guesses (analyses is the word's list,
// every one a guess, shortest stem first, one stem's guesses next to each
// other): the lexicon key of the first stem that the lexicon knows as a word
// ("jartzean" is "jartze" and a suffix, and "jartze" is a form of "jarri+"),
// else the first stem itself. A stem that the lexicon reads as a closed-class
// word does not count.
char* guess_key(Lemmatizer* handle, const LemmatizerAnalyses& guesses) {
    const char* first = nullptr;
    size_t first_length = 0;
    const char* previous = nullptr;
    size_t previous_length = 0;
    for (size_t i = 0; i < guesses.size(); i++) {
        const char* stem = nullptr;
        size_t length = 0;
        bool guessed = false;
        if (!lemma_of(guesses.at(i), &stem, &length, &guessed) || !guessed) continue;
        if (previous != nullptr && length == previous_length && std::memcmp(stem, previous, length) == 0) continue;
        previous = stem;
        previous_length = length;
        if (first == nullptr) {
            first = stem;
            first_length = length;
        }
        char* word = g_strndup(stem, length);
        LemmatizerAnalyses analyses;
        analyse_within(handle, &analyses, word, kLexiconWeights, false);
        g_free(word);
        const char* lemma = nullptr;
        size_t lemma_length = 0;
        if (analyses.size() > 0 && lemma_of(analyses.at(0), &lemma, &lemma_length, &guessed) && !guessed &&
            !closed_class_tags(lemma + lemma_length))
            return g_strndup(lemma, lemma_length + 1);
    }
    return g_strndup(first, first_length);
}

// Whether the tags behind a lemma make it an adverb that takes a genitive
// ("etxearen aurrean") or a postposition: a relational noun of place in a
// case of its own.
bool relational_tags(const char* tags) {
    return tags_begin_with(tags, {"+adv+gen", "+spost"});
}

// Whether word begins with the length bytes of lemma, ASCII letters compared
// without case (lemmas are in lower case, words as written).
bool word_begins_with(const char* word, const char* lemma, size_t length) {
    for (size_t i = 0; i < length; i++)
        if (word[i] == '\0' || g_ascii_tolower(word[i]) != lemma[i]) return false;
    return true;
}

// Whether the length bytes of lemma spell word.
bool lemma_is_word(const char* lemma, size_t length, const char* word) {
    return word_begins_with(word, lemma, length) && word[length] == '\0';
}

// The lexicon key of the noun or adverb inside a postposition or an adverb of
// place that the lexicon lists as a lemma of its own ("aurrean", "aldera",
// "beherantz": "aurre+", "alde+", "behe+", the word and a case ending), or
// null when the analysis (whose lemma is the length bytes at lemma) is no such
// word or no stem of it is a word of the lexicon other than a verb form
// ("bila" is not "bil-" of "bildu"). The longest stem wins, so that the
// ending is the shortest; a stem that is such a word itself ("behera" in
// "beherantz") gives way to its own stem.
char* lexicalised_stem_key(Lemmatizer* handle, const char* word, const char* lemma, size_t length) {
    if (!lemma_is_word(lemma, length, word) || !relational_tags(lemma + length)) return nullptr;
    LemmatizerAnalyses readings;  // the lexicon's and the guesser's
    analyse_within(handle, &readings, word, std::numeric_limits<float>::infinity(), false);
    for (size_t i = readings.size(); i-- > 0;) {
        const char* stem = nullptr;
        size_t stem_length = 0;
        bool guessed = false;
        if (!lemma_of(readings.at(i), &stem, &stem_length, &guessed) || !guessed) continue;
        char* stem_word = g_strndup(stem, stem_length);
        LemmatizerAnalyses analyses;
        analyse_within(handle, &analyses, stem_word, kLexiconWeights, false);
        const char* stem_lemma = nullptr;
        size_t stem_lemma_length = 0;
        char* key = nullptr;
        if (analyses.size() > 0 && lemma_of(analyses.at(0), &stem_lemma, &stem_lemma_length, &guessed) && !guessed &&
            std::strncmp(stem_lemma + stem_lemma_length, kVerbTags, sizeof kVerbTags - 1) != 0) {
            key = lexicalised_stem_key(handle, stem_word, stem_lemma, stem_lemma_length);
            if (key == nullptr) key = g_strndup(stem_lemma, stem_lemma_length + 1);
        }
        g_free(stem_word);
        if (key != nullptr) return key;
    }
    return nullptr;
}

// The number of capitals that word begins with when it is an acronym, with or
// without an ending: two or more ASCII capitals, then nothing but lower-case
// ASCII letters ("EBZ", "EBZren"); else 0. Behind an acronym an ending is
// written in lower case, so the capitals are the acronym whole.
size_t acronym_length(const char* word) {
    size_t capitals = 0;
    while (g_ascii_isupper(word[capitals])) capitals++;
    if (capitals < 2) return 0;
    for (const char* p = word + capitals; *p != '\0'; p++)
        if (!g_ascii_islower(*p)) return 0;
    return capitals;
}

// Whether the acronym in the first capitals bytes of word is keyed as
// itself in lower case, given the first of its analyses (null when there is
// none): when the lexicon has no reading of the word and an ending follows
// the acronym ("EBZren"; a bare unknown acronym is keyed by its pattern
// reading already), or when the lexicon reads a shorter acronym and an ending
// out of the capitals ("EBZ" as "EB" and "-z"). The price is an acronym
// inflected in a headline set in capitals ("EAJREN").
bool acronym_is_key(const char* word, size_t capitals, const char* first) {
    if (capitals == 0) return false;
    const char* lemma = nullptr;
    size_t length = 0;
    bool guessed = false;
    if (first == nullptr || !lemma_of(first, &lemma, &length, &guessed) || guessed) return word[capitals] != '\0';
    return length < capitals && tags_begin_with(lemma + length, {"+n+acr", "+np+acr"});
}

// Whether analysis is a conjugated verb form of the lexicon; if so, its lemma
// is the length bytes at *lemma.
bool synthetic_verb(const char* analysis, const char** lemma, size_t* length) {
    bool guessed = false;
    return lemma_of(analysis, lemma, length, &guessed) && !guessed &&
           tags_begin_with(*lemma + *length, {kSyntheticVerbTag});
}

// Moves *lemma, when the first reading is a conjugated verb form, to the verb
// that most of the conjugated readings name, the first of equals ("badakit":
// "jakin+" in two readings, "edin+" in one; "zioten": "ukan+" in two,
// "erran+" in one). Limited to verb forms: among nouns the commonest lemma
// is no better a guess ("hartzen" has two readings as the noun "hartz").
void commonest_verb(const LemmatizerAnalyses& analyses, const char** lemma, size_t* length) {
    if (!tags_begin_with(*lemma + *length, {kSyntheticVerbTag})) return;
    size_t most = 0;
    for (size_t i = 0; i < analyses.size(); i++) {
        const char* verb = nullptr;
        size_t verb_length = 0;
        if (!synthetic_verb(analyses.at(i), &verb, &verb_length)) continue;
        size_t count = 0;
        for (size_t j = 0; j < analyses.size(); j++) {
            const char* other = nullptr;
            size_t other_length = 0;
            if (synthetic_verb(analyses.at(j), &other, &other_length) && other_length == verb_length &&
                std::memcmp(other, verb, verb_length) == 0)
                count++;
        }
        if (count > most) {
            most = count;
            *lemma = verb;
            *length = verb_length;
        }
    }
}

// Moves *lemma to the longest lemma among the readings that keep more of the
// word than the first (whose lemma *lemma is), when the first is a noun,
// proper noun, adjective, determiner, pronoun or adverb with a case ending
// ("igorri" the verb "send", not the name "Igor" and "-ri"): a reading that
// keeps more of the word has the shorter ending, and a word that the lexicon
// lists as a lemma of its own is that word ("berriz" the conjunction "again",
// not "berri" and "-z"; "hiri" the noun "city", not "hi" and "-ri";
// "handiko" "handi" and "-ko", not "han" and "-tiko"; "aterako" the verb
// "atera", not "ate" and "-rako"). A first reading that is a verb stays, so
// verbal nouns stay with their verb ("egitea" is "egin", not "egite").
// Proper nouns, postpositions and adverbs that take a genitive (a noun in a
// case of its own) do not count, nor, behind a noun, the adjectives in "-ko"
// that the lexicon lists for its locative genitive ("etxeko" is "of the
// house" far more often than "domestic").
void longer_reading(const LemmatizerAnalyses& analyses, const char* word, const char** lemma, size_t* length) {
    if (lemma_is_word(*lemma, *length, word) ||
        !tags_begin_with(*lemma + *length, {"+n", "+np", "+adj", "+det", "+prn", "+adv"}))
        return;
    const bool noun = tags_begin_with(*lemma + *length, {"+n"});
    const bool adverb = tags_begin_with(*lemma + *length, {"+adv"});
    for (size_t i = 1; i < analyses.size(); i++) {
        const char* other = nullptr;
        size_t other_length = 0;
        bool guessed = false;
        if (!lemma_of(analyses.at(i), &other, &other_length, &guessed) || guessed || other_length <= *length ||
            !word_begins_with(word, other, other_length))
            continue;
        const char* tags = other + other_length;
        if (tags_begin_with(tags, {"+np"}) || relational_tags(tags)) continue;
        // Behind an adverb with a case ending, a longer lemma with a one-letter
        // ending is rarely the reading ("handik" is "han" and "-tik", "from
        // there", not "handi" and "-k"); with a longer ending it may be
        // ("handiko", "of great").
        if (adverb && word[other_length] != '\0' && word[other_length + 1] == '\0') continue;
        if (noun && other_length >= 2 && std::strncmp(other + other_length - 2, "ko", 2) == 0) continue;
        *lemma = other;
        *length = other_length;
    }
}

}  // namespace

int lemmatizer_init(void) {
    g_mutex_lock(&lemmatizer_lock);
    if (!initialised) {
        fst_initialise();
        fst_set_option(FST_OPTION_TRAVERSAL, 0);
        fst_set_option(FST_OPTION_LOAD_PROGRESS, 0);
        initialised = true;
    }
    g_mutex_unlock(&lemmatizer_lock);
    return 0;
}

gboolean lemmatizer_check_header(FILE* file) {
    if (fseek(file, 10, SEEK_SET) != 0) return FALSE;
    int c;
    while ((c = fgetc(file)) != EOF && c != 'X') {
    }
    if (c == EOF) return FALSE;
    if (fseek(file, -1, SEEK_CUR) != 0) return FALSE;
    char marker[sizeof fst_file_marker];  // "Xerox Corporation" and its zero byte
    if (fread(marker, 1, sizeof marker, file) != sizeof marker) return FALSE;
    if (std::memcmp(marker, fst_file_marker, sizeof marker) != 0) return FALSE;
    return fseek(file, 0, SEEK_SET) == 0;
}

int lemmatizer_load(Lemmatizer** out, const char* path) {
    *out = nullptr;
    g_mutex_lock(&lemmatizer_lock);
    bool ready = initialised;
    g_mutex_unlock(&lemmatizer_lock);
    if (!ready) return LEMMATIZER_NOT_INITIALISED;
    FILE* file = path == nullptr ? nullptr : fopen(path, "rb");
    if (file == nullptr) return LEMMATIZER_CANNOT_OPEN;
    if (!lemmatizer_check_header(file)) {
        fclose(file);
        return LEMMATIZER_BAD_HEADER;
    }
    g_mutex_lock(&lemmatizer_lock);
    FstNet* net = fst_load(file);  // closes file
    g_mutex_unlock(&lemmatizer_lock);
    if (net == nullptr) return LEMMATIZER_LOAD_FAILED;
    *out = reinterpret_cast<Lemmatizer*>(net);
    return LEMMATIZER_OK;
}

Lemmatizer* lemmatizer_create(const char* path) {
    lemmatizer_init();
    Lemmatizer* handle = nullptr;
    if (path == nullptr) return nullptr;
    if (lemmatizer_load(&handle, path) != LEMMATIZER_OK) return nullptr;
    return handle;
}

namespace {

// Whether the bytes carry the marker where lemmatizer_check_header looks for
// it in a file: at the first 'X' at or after offset 10.
bool image_has_marker(const unsigned char* image, size_t length) {
    for (size_t at = FST_MARKER_OFFSET; at < length; at++) {
        if (image[at] != 'X') continue;
        return length - at >= sizeof fst_file_marker &&
               std::memcmp(image + at, fst_file_marker, sizeof fst_file_marker) == 0;
    }
    return false;
}

}  // namespace

int lemmatizer_load_image(Lemmatizer** out, const unsigned char* image, size_t length) {
    *out = nullptr;
    g_mutex_lock(&lemmatizer_lock);
    bool ready = initialised;
    g_mutex_unlock(&lemmatizer_lock);
    if (!ready) return LEMMATIZER_NOT_INITIALISED;
    if (image == nullptr || !image_has_marker(image, length)) return LEMMATIZER_BAD_HEADER;
    g_mutex_lock(&lemmatizer_lock);
    FstNet* net = fst_map_image(image, length);
    g_mutex_unlock(&lemmatizer_lock);
    if (net == nullptr) return LEMMATIZER_LOAD_FAILED;
    *out = reinterpret_cast<Lemmatizer*>(net);
    return LEMMATIZER_OK;
}

int lemmatizer_create_embedded(Lemmatizer** out) {
    lemmatizer_init();
    return lemmatizer_load_image(out, lemmatizer_transducer_image, lemmatizer_transducer_image_length);
}

int lemmatizer_free(Lemmatizer* handle) {
    if (handle != nullptr) {
        g_mutex_lock(&lemmatizer_lock);
        fst_free(reinterpret_cast<FstNet*>(handle));
        g_mutex_unlock(&lemmatizer_lock);
    }
    return 0;
}

void lemmatizer_collect(const FstPath* path) {
    fst_count_result();
    int count = 0;
    const uint16_t* symbols = fst_path_symbols(path, &count);
    // Five bytes per output symbol, as the analysis text is meant to need.
    char text[5 * FST_MAX_OUTPUT_PATH];
    size_t size = 5 * size_t(count);
    if (size > sizeof text) size = sizeof text;
    if (size == 0) {
        text[0] = '\0';
    } else {
        fst_result_text(symbols, count, text, size);
    }
    // Back from the engine's Latin-1 to UTF-8: a byte above 127 becomes two.
    std::string utf8;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; p++) {
        if (*p < 0x80) {
            utf8.push_back(char(*p));
        } else {
            utf8.push_back(char(0xC0 | (*p >> 6)));
            utf8.push_back(char(0x80 | (*p & 0x3F)));
        }
    }
    current_collector->append(g_strdup(utf8.c_str()));
}


int lemmatizer_analyse(Lemmatizer* handle, LemmatizerAnalyses* analyses, const char* word) {
    // Guesses weigh more than any analysis of the lexicon, so they come into
    // the list only when there is none; skipping them for known words keeps
    // known words as fast as without a guesser.
    return analyse_within(handle, analyses, word, kLexiconWeights, true);
}

namespace {

// Appends key to keys unless it is there already; takes ownership of key.
GList* add_key(GList* keys, char* key) {
    for (GList* k = keys; k != nullptr; k = k->next) {
        if (std::strcmp(static_cast<const char*>(k->data), key) == 0) {
            g_free(key);
            return keys;
        }
    }
    return g_list_append(keys, key);
}

GList* keys_of(Lemmatizer* handle, const char* word, int length, LemmatizerKeySource* source, bool every_guess);

// Appends to keys (which holds the word's key) every other stem among the
// word's guesses, and the key that a query for each stem gets, so that the
// bare lemma finds the word even when it is read as a stem and a suffix of
// its own ("mahaigain" as "mahaigai" and "-n" finds "mahaigainerantz").
GList* add_guessed_stems(Lemmatizer* handle, const LemmatizerAnalyses& guesses, GList* keys) {
    for (size_t i = 0; i < guesses.size(); i++) {
        const char* stem = nullptr;
        size_t length = 0;
        bool guessed = false;
        if (!lemma_of(guesses.at(i), &stem, &length, &guessed) || !guessed) continue;
        keys = add_key(keys, g_strndup(stem, length));
        LemmatizerKeySource from = LEMMATIZER_KEY_FROM_WORD;
        GList* stem_key = keys_of(handle, stem, int(length), &from, false);
        if (from == LEMMATIZER_KEY_FROM_GUESS) {
            keys = add_key(keys, static_cast<char*>(stem_key->data));
            stem_key->data = nullptr;
        }
        lemmatizer_free_lemmas(stem_key);
    }
    return keys;
}

// The lexicon key of a conjugated verb that word spells behind the
// subordinating prefix "bait-" ("baitzen": "zen", "izan+"), or null. The
// prefix meets the verb as the written language spells it: a "d" drops
// ("baitu": "du") or the "t" does ("baideritzo": "deritzo"), a "g" hardens to
// "k" ("baikara": "gara"), and "bai-" stands before "n" and "l" ("bainaiz":
// "naiz"). Only a synthetic verb form ("+vbsint") counts, so that other words
// that begin so keep their keys.
char* prefixed_verb_key(Lemmatizer* handle, const char* word) {
    if (g_ascii_strncasecmp(word, "bai", 3) != 0) return nullptr;
    const char* rest = word + 4;
    char first = g_ascii_tolower(word[3]);
    std::string verb;
    if (first == 't' && *rest != '\0') {
        if (std::strchr("aeiou", g_ascii_tolower(*rest)) != nullptr) verb = "d";
        verb += rest;
    } else if (first == 'k' && *rest != '\0') {
        verb = std::string("g") + rest;
    } else if ((first == 'd' || first == 'n' || first == 'l') && *rest != '\0') {
        verb = word + 3;
    } else {
        return nullptr;
    }
    LemmatizerAnalyses analyses;
    analyse_within(handle, &analyses, verb.c_str(), kLexiconWeights, false);
    const char* lemma = nullptr;
    size_t length = 0;
    if (analyses.size() == 0 || !synthetic_verb(analyses.at(0), &lemma, &length)) return nullptr;
    return g_strndup(lemma, length + 1);
}

// The keys of the length bytes at word: its one key, and with every_guess, for
// a guessed word, after it the other guessed stems, their query keys and the
// word itself in lower case.
GList* keys_of(Lemmatizer* handle, const char* word, int length, LemmatizerKeySource* source, bool every_guess) {
    if (handle == nullptr) return nullptr;
    if (length < 0 || word == nullptr) length = 0;
    // Most words fit the stack buffer; the key is copied out in any case.
    char small[256];
    char* copy = size_t(length) < sizeof small ? small : static_cast<char*>(g_malloc(size_t(length) + 1));
    if (length > 0) std::memcpy(copy, word, size_t(length));
    copy[length] = '\0';
    GList* keys = nullptr;
    LemmatizerKeySource from = LEMMATIZER_KEY_FROM_WORD;
    {
        LemmatizerAnalyses analyses;
        lemmatizer_analyse(handle, &analyses, copy);
        const char* lemma = nullptr;
        size_t lemma_length = 0;
        bool guessed = false;
        char* verb = nullptr;
        if (analyses.size() == 0 || (lemma_of(analyses.at(0), &lemma, &lemma_length, &guessed) && guessed))
            verb = prefixed_verb_key(handle, copy);
        const size_t capitals = acronym_length(copy);
        if (verb != nullptr) {
            keys = g_list_prepend(nullptr, verb);
            from = LEMMATIZER_KEY_FROM_LEXICON;
        } else if (acronym_is_key(copy, capitals, analyses.size() > 0 ? analyses.at(0) : nullptr)) {
            keys = g_list_prepend(nullptr, g_ascii_strdown(copy, gssize(capitals)));
            from = LEMMATIZER_KEY_FROM_GUESS;
        } else if (analyses.size() > 0 && lemma_of(analyses.at(0), &lemma, &lemma_length, &guessed)) {
            if (guessed) {
                keys = g_list_prepend(nullptr, guess_key(handle, analyses));
                if (every_guess) keys = add_key(add_guessed_stems(handle, analyses, keys), word_key(copy));
                from = LEMMATIZER_KEY_FROM_GUESS;
            } else {
                commonest_verb(analyses, &lemma, &lemma_length);
                longer_reading(analyses, copy, &lemma, &lemma_length);
                char* key = lexicalised_stem_key(handle, copy, lemma, lemma_length);
                if (key == nullptr) key = g_strndup(lemma, lemma_length + 1);  // the "+" belongs to the key
                keys = g_list_prepend(nullptr, key);
                from = LEMMATIZER_KEY_FROM_LEXICON;
            }
        }
    }
    if (keys == nullptr) keys = g_list_prepend(nullptr, word_key(copy));
    if (copy != small) g_free(copy);
    if (source != nullptr) *source = from;
    return keys;
}

// The hyphen that ends the head of a compound ("datu-" of "datu-taulak"):
// the last one with bytes on both sides, or null when there is none.
const char* last_inner_hyphen(const char* word, int length) {
    for (int i = length - 2; i > 0; i--)
        if (word[i] == '-') return word + i;
    return nullptr;
}

// The keys of a word that may be a hyphenated compound. The analyser sees the
// whole word first; when its lexicon does not know it, a compound inflects on
// its last part, so the key is the head as written, in lower case, and the
// key of the last part ("datu-taulak": "datu-" and "taula+"). With
// for_index, the whole word's other keys follow. A query for a part does not
// find the compound through these keys but through the part, which the index
// files as a form of its own (see lemmatizer_index_lemmas): a part shared by
// many compounds is then one form to read, not one per compound.
GList* compound_keys(Lemmatizer* handle, const char* word, int length, LemmatizerKeySource* source,
                     bool for_index) {
    if (handle == nullptr) return nullptr;
    if (length < 0 || word == nullptr) length = 0;
    if (word == nullptr) word = "";
    if (beyond_latin1(word, length)) {
        // Text written with combining accents ("a" and U+0301) is keyed as
        // its composed form ("á"), so that either spelling finds the other.
        // ASCII and Latin-1 words are composed already.
        char* composed = g_utf8_normalize(word, length, G_NORMALIZE_NFC);
        const bool differs = composed != nullptr && (std::strlen(composed) != size_t(length) ||
                                                     std::memcmp(composed, word, size_t(length)) != 0);
        if (differs) {
            GList* keys = compound_keys(handle, composed, int(std::strlen(composed)), source, for_index);
            g_free(composed);
            return keys;
        }
        g_free(composed);
    }
    if (for_index && length > 1 && word[0] == LEMMATIZER_PART_MARK) {
        // A later part of a compound, filed behind the mark: keyed as the part.
        word++;
        length--;
    }
    LemmatizerKeySource from = LEMMATIZER_KEY_FROM_WORD;
    GList* keys = nullptr;
    if (dotted(word, length) || beyond_latin1(word, length)) {
        // Neither a dotted name nor a word of another script has a reading
        // in the Basque analyser: the word in lower case is the key.
        keys = g_list_prepend(nullptr, word_key(std::string(word, size_t(length)).c_str()));
    } else {
        keys = keys_of(handle, word, length, &from, for_index);
    }
    if (for_index) {
        // The index files a word with accents under the keys of the word
        // without them too, so that a query typed without accents finds it;
        // a query with accents keeps its own key and finds only those forms.
        if (char* bare = without_accents(word, length)) {
            GList* bare_keys = compound_keys(handle, bare, int(std::strlen(bare)), nullptr, true);
            for (GList* k = bare_keys; k != nullptr; k = k->next) {
                keys = add_key(keys, static_cast<char*>(k->data));
                k->data = nullptr;
            }
            lemmatizer_free_lemmas(bare_keys);
            g_free(bare);
        }
    }
    const char* hyphen = dotted(word, length) ? nullptr : last_inner_hyphen(word, length);
    if (hyphen == nullptr || keys == nullptr) {
        if (source != nullptr) *source = from;
        return keys;
    }
    if (from != LEMMATIZER_KEY_FROM_LEXICON) {
        const int head = int(hyphen - word) + 1;
        LemmatizerKeySource last_from = LEMMATIZER_KEY_FROM_WORD;
        GList* last = keys_of(handle, hyphen + 1, length - head, &last_from, false);
        char* head_text = g_strndup(word, gsize(head));
        char* head_key = word_key(head_text);
        g_free(head_text);
        head_text = head_key;
        char* key = g_strconcat(head_text, static_cast<const char*>(last->data), nullptr);
        g_free(head_text);
        lemmatizer_free_lemmas(last);
        // The compound's key comes first: it is the one a query asks for. The
        // index keeps the whole word's own keys behind it.
        GList* whole = keys;
        keys = g_list_prepend(nullptr, key);
        for (GList* k = whole; for_index && k != nullptr; k = k->next) {
            keys = add_key(keys, static_cast<char*>(k->data));
            k->data = nullptr;
        }
        lemmatizer_free_lemmas(whole);
        from = last_from;
    }
    if (source != nullptr) *source = from;
    return keys;
}

}  // namespace

GList* lemmatizer_lemmas_with_source(Lemmatizer* handle, const char* word, int length,
                                     LemmatizerKeySource* source) {
    return compound_keys(handle, word, length, source, false);
}

GList* lemmatizer_lemmas(Lemmatizer* handle, const char* word, int length) {
    return compound_keys(handle, word, length, nullptr, false);
}

GList* lemmatizer_index_lemmas(Lemmatizer* handle, const char* word, int length) {
    return compound_keys(handle, word, length, nullptr, true);
}

void lemmatizer_identity(unsigned char identity[LEMMATIZER_IDENTITY_SIZE]) {
    // Raise it whenever the rules above change the keys of the same analyses.
    const guint32 key_rules_version = 8;
    // Hashed at build time: hashing the file here cost every process a
    // pass over it.
    const guint64 hash = lemmatizer_transducer_file_hash;
    const guint64 length = lemmatizer_transducer_file_length;
    std::memcpy(identity, &hash, 8);
    std::memcpy(identity + 8, &length, 8);
    std::memcpy(identity + 16, &key_rules_version, 4);
}

namespace {

// The next byte at or after from that joins the parts of a word: the word
// finder's hyphens, and the points and commas of dotted names and numbers.
const char* next_joiner(const char* from, const char* end) {
    for (const char* p = from; p < end; p++)
        if (*p == '-' || *p == '.' || *p == ',') return p;
    return nullptr;
}

}  // namespace

void lemmatizer_part_forms(const char* word, unsigned length, std::vector<std::string>* parts) {
    parts->clear();
    const char* end = word + length;
    if (length == 0 || next_joiner(word, end) == nullptr) return;
    for (const char* part = word; part < end;) {
        const char* stop = next_joiner(part, end);
        if (stop == nullptr) stop = end;
        if (stop > part) {
            if (part == word)
                parts->emplace_back(part, stop);
            else
                parts->emplace_back(1, char(LEMMATIZER_PART_MARK)).append(part, stop);
        }
        part = stop + 1;
    }
    if (parts->size() < 2) parts->clear();  // a joiner at an edge makes no compound
}

void lemmatizer_free_lemmas(GList* lemmas) {
    g_list_free_full(lemmas, g_free);
}
