/* varnu_query.cc: the query parser. A lexer cuts the query into words,
 * prefixes, phrases and operator tokens with the index's word rule; a
 * recursive descent over the tokens builds the tree. Read strictly, every
 * query it cannot read as written is refused with a message that names the
 * place; read forgivingly, each such fault is mended the way a person typing
 * into a search box most likely meant it. */
#include "varnu_query.h"

#include <cstring>
#include <memory>

#include "text/articledb_util.h"

namespace {

enum class Token { WORD, PREFIX, PHRASE, OR, AND, MINUS, NOT, OPEN, CLOSE, END };

struct Lexeme {
    Token token;
    // Counted from zero; the messages add one, so the first byte of the query is reported as byte
    // 1.
    size_t offset;                   /* byte offset of its first byte in the query */
    std::string word;                /* WORD, PREFIX */
    std::vector<std::string> words;  /* PHRASE */
};

/* Frees a tree on every path that gives up on it. */
struct NodeDeleter {
    void operator()(varnu_query_node* node) const { varnu_query_free(node); }
};
using Node = std::unique_ptr<varnu_query_node, NodeDeleter>;

// The node is owned from the moment it exists, so an early return in the parser frees it together
// with the children already attached.
Node new_node(varnu_query_kind kind, std::string word = {})
{
    Node node(new varnu_query_node);
    node->kind = kind;
    node->word = std::move(word);
    return node;
}

/* The query's bytes from offset, cut for a message. */
std::string excerpt(const char* query, size_t offset, size_t length)
{
    // A token of 45 bytes shows its first 40 and "..."; one of exactly 40 is shown whole, without
    // dots.
    const size_t shown = length > 40 ? 40 : length;
    return std::string(query + offset, shown) + (shown < length ? "..." : "");
}

/* The position, in characters counted from 1, of the byte at offset: what a
 * person sees in the box. A byte that is no part of a UTF-8 sequence counts
 * as one character. */
size_t character_position(const char* query, size_t offset)
{
    size_t characters = 1;
    for (size_t i = 0; i < offset; i++)
        if ((static_cast<unsigned char>(query[i]) & 0xC0) != 0x80)
            characters++;
    return characters;
}

/* The bytes of the quotation mark that text begins with, 0 for none: the
 * straight '"' and the typographic double quotes of European and East Asian
 * writing. */
int quote_length(const char* text, size_t length)
{
    static const char* const kQuotes[] = {
        "\"",
        "\xe2\x80\x9c", "\xe2\x80\x9d", "\xe2\x80\x9e", "\xe2\x80\x9f", /* “ ” „ ‟ */
        "\xc2\xab", "\xc2\xbb", "\xe2\x80\xb9", "\xe2\x80\xba",         /* « » ‹ › */
        "\xe3\x80\x8c", "\xe3\x80\x8d", "\xe3\x80\x8e", "\xe3\x80\x8f", /* 「 」 『 』 */
        "\xef\xbc\x82",                                                 /* ＂ */
    };
    for (const char* quote : kQuotes) {
        const size_t n = std::strlen(quote);
        if (n <= length && std::memcmp(text, quote, n) == 0)
            return static_cast<int>(n);
    }
    return 0;
}

class Lexer {
public:
    Lexer(const char* query, size_t length, bool strict, lorvi_error* error)
        : q_(query), n_(length), strict_(strict), error_(error) {}

    /* Fills lexemes; false with the error set. */
    bool run(std::vector<Lexeme>* lexemes)
    {
        size_t at = 0;
        while (at < n_) {
            const unsigned char c = static_cast<unsigned char>(q_[at]);
            if (letter(at)) {
                if (!read_term(at, lexemes, &at))
                    return false;
            } else if (const int quote = quote_length(q_ + at, n_ - at)) {
                if (!read_phrase(at, static_cast<size_t>(quote), lexemes, &at))
                    return false;
            } else if (c == '(') {
                lexemes->push_back({Token::OPEN, at, {}, {}});
                at++;
            } else if (c == ')') {
                lexemes->push_back({Token::CLOSE, at, {}, {}});
                at++;
            } else if (c == '-') {
                const size_t next = at + 1;
                if (next < n_ && (q_[next] == '(' || letter(next) || quote_length(q_ + next, n_ - next) > 0))
                    lexemes->push_back({Token::MINUS, at, {}, {}});
                else if (strict_)
                    return fail("'-' must stand right before the word, phrase or group it excludes (at character %zu)",
                                at);
                at++;
            } else if (c == '*') {
                if (strict_)
                    return fail("'*' must follow a word directly, as in 'tau*' (at character %zu)", at);
                at++;
            } else {
                at++; /* any other byte separates words, as in documents */
            }
        }
        lexemes->push_back({Token::END, n_, {}, {}});
        return true;
    }

private:
    bool letter(size_t at) const
    {
        return articledb_util_letter_length(q_ + at, static_cast<gint32>(n_ - at)) > 0;
    }

    /* Sets a syntax error whose message names the character at the byte
     * offset at; false. */
    bool fail(const char* format, size_t at)
    {
        lorvi_error_set(error_, LORVI_ERROR_QUERY_SYNTAX, format, character_position(q_, at));
        return false;
    }

    /* The word, prefix or operator that starts with a letter at at. */
    bool read_term(size_t at, std::vector<Lexeme>* lexemes, size_t* after)
    {
        std::string word;
        size_t end = 0;
        const int kind = read_word(at, n_, &word, &end);
        if (kind < 0)
            return false;
        *after = end;
        if (kind == 0)
            return true; /* an address, read forgivingly: no word */
        if (end < n_ && q_[end] == '*') {
            size_t stars = end + 1;
            while (stars < n_ && q_[stars] == '*')
                stars++;
            if (strict_ && (stars > end + 1 || letter(end + 1)))
                return fail("'*' may only end a word, as in 'tau*' (at character %zu)", end);
            lexemes->push_back({Token::PREFIX, at, std::move(word), {}});
            *after = stars;
            return true;
        }
        Token token = Token::WORD;
        if (word == "OR")
            token = Token::OR;
        else if (word == "AND")
            token = Token::AND;
        else if (word == "NOT")
            token = Token::NOT;
        lexemes->push_back({token, at, std::move(word), {}});
        return true;
    }

    /* The word that starts with a letter at at, read no further than limit:
     * 1 with the word, 0 for an address read forgivingly (*end past it),
     * -1 with the error set for an address read strictly. */
    int read_word(size_t at, size_t limit, std::string* word, size_t* end)
    {
        gint32 length = 0;
        const int kind = articledb_util_word_at(q_ + at, static_cast<gint32>(limit - at), &length);
        *end = at + static_cast<size_t>(length);
        if (kind == 1) {
            word->assign(q_ + at, static_cast<size_t>(length));
            return 1;
        }
        if (!strict_)
            return 0;
        lorvi_error_set(error_, LORVI_ERROR_QUERY_SYNTAX,
                        "'%s' (at character %zu) is an address, which the index does not file as words",
                        excerpt(q_, at, static_cast<size_t>(length)).c_str(), character_position(q_, at));
        return -1;
    }

    /* The phrase whose opening quote of quote bytes is at open, up to the
     * next quotation mark of any kind (or, read forgivingly, the end); a
     * phrase of one word is that word. */
    bool read_phrase(size_t open, size_t quote, std::vector<Lexeme>* lexemes, size_t* after)
    {
        size_t end = open + quote;
        while (end < n_ && quote_length(q_ + end, n_ - end) == 0)
            end++;
        if (end == n_ && strict_)
            return fail("unbalanced quote: the phrase opened at character %zu is not closed", open);
        std::vector<std::string> words;
        for (size_t at = open + quote; at < end;) {
            if (articledb_util_letter_length(q_ + at, static_cast<gint32>(end - at)) == 0) {
                at++;
                continue;
            }
            std::string word;
            size_t word_end = 0;
            const int kind = read_word(at, end, &word, &word_end);
            if (kind < 0)
                return false;
            if (word_end < end && q_[word_end] == '*' && strict_)
                return fail("a prefix cannot stand inside a phrase (at character %zu)", word_end);
            if (kind == 1)
                words.push_back(std::move(word));
            at = word_end;
        }
        *after = end < n_ ? end + static_cast<size_t>(quote_length(q_ + end, n_ - end)) : n_;
        if (words.empty()) {
            if (strict_)
                return fail("the phrase at character %zu holds no word", open);
            return true;
        }
        if (words.size() == 1)
            lexemes->push_back({Token::WORD, open, std::move(words[0]), {}});
        else
            lexemes->push_back({Token::PHRASE, open, {}, std::move(words)});
        return true;
    }

    const char* q_;
    size_t n_;
    bool strict_;
    lorvi_error* error_;
};

bool starts_operand(Token token)
{
    return token == Token::WORD || token == Token::PREFIX || token == Token::PHRASE || token == Token::OPEN;
}

/* Parsing functions return null for "nothing here", which only forgiving
 * reading allows, and null with failed_ set when the query is refused. */
class Parser {
public:
    Parser(const char* query, const std::vector<Lexeme>& lexemes, bool strict, lorvi_error* error)
        : q_(query), l_(lexemes), strict_(strict), error_(error) {}

    Node parse()
    {
        if (peek().token == Token::END) {
            if (strict_)
                return refuse_empty();
            return new_node(VARNU_QUERY_NOTHING);
        }
        Node root = parse_or(0);
        if (failed_)
            return nullptr;
        /* Read forgivingly, a ')' without its '(' is dropped and what
         * follows it joins the query. */
        while (peek().token == Token::CLOSE) {
            if (strict_)
                return fail("unbalanced parenthesis: ')' at character %zu has no '(' before it", peek().offset);
            at_++;
            Node rest = parse_or(0);
            if (failed_)
                return nullptr;
            root = both(std::move(root), std::move(rest));
        }
        if (root == nullptr)
            return strict_ ? refuse_empty() : new_node(VARNU_QUERY_NOTHING);
        return root;
    }

private:
    // Stays in range because no method steps past END.
    const Lexeme& peek() const { return l_[at_]; }

    Node fail(const char* format, size_t offset)
    {
        lorvi_error_set(error_, LORVI_ERROR_QUERY_SYNTAX, format, character_position(q_, offset));
        failed_ = true;
        return nullptr;
    }

    Node refuse_empty()
    {
        lorvi_error_set(error_, LORVI_ERROR_QUERY_SYNTAX, "the query holds no word");
        failed_ = true;
        return nullptr;
    }

    bool count_terms(size_t terms)
    {
        terms_ += terms;
        if (terms_ <= VARNU_QUERY_MAX_TERMS)
            return true;
        lorvi_error_set(error_, LORVI_ERROR_LIMIT, "the query holds more than %d words", VARNU_QUERY_MAX_TERMS);
        failed_ = true;
        return false;
    }

    /* The conjunction of two parts, either of which may be null. */
    static Node both(Node left, Node right)
    {
        if (left == nullptr)
            return right;
        if (right == nullptr)
            return left;
        Node all = new_node(VARNU_QUERY_AND);
        for (Node* part : {&left, &right}) {
            if ((*part)->kind == VARNU_QUERY_AND) {
                all->children.insert(all->children.end(), (*part)->children.begin(), (*part)->children.end());
                (*part)->children.clear();
            } else {
                all->children.push_back(part->release());
            }
        }
        return all;
    }

    Node parse_or(int depth)
    {
        Node either = new_node(VARNU_QUERY_OR);
        for (;;) {
            Node side = parse_and(depth);
            if (failed_)
                return nullptr;
            const bool had_side = side != nullptr;
            if (had_side)
                either->children.push_back(side.release());
            if (peek().token != Token::OR)
                break;
            const size_t or_offset = peek().offset;
            at_++;
            const Token next = peek().token;
            if (strict_ && (!had_side || next == Token::END || next == Token::CLOSE || next == Token::OR))
                return fail("'OR' at character %zu needs a word, phrase or group on each side", or_offset);
        }
        if (either->children.empty())
            return nullptr;
        if (either->children.size() == 1) {
            Node only(either->children[0]);
            either->children.clear();
            return only;
        }
        return either;
    }

    Node parse_and(int depth)
    {
        const Lexeme& first = peek();
        if (strict_ && first.token == Token::OR)
            return fail("'OR' at character %zu needs a word, phrase or group on each side", first.offset);
        if (strict_ && first.token == Token::END)
            return refuse_empty();
        if (strict_ && first.token == Token::CLOSE)
            return fail("unbalanced parenthesis: ')' at character %zu has no '(' before it", first.offset);
        const size_t start = first.offset;
        Node all = new_node(VARNU_QUERY_AND);
        bool included = false;
        while (peek().token != Token::END && peek().token != Token::CLOSE && peek().token != Token::OR) {
            if (peek().token == Token::AND) {
                const size_t and_offset = peek().offset;
                at_++;
                if (strict_ && (all->children.empty() || !(starts_operand(peek().token) ||
                                                           peek().token == Token::MINUS || peek().token == Token::NOT)))
                    return fail("'AND' at character %zu needs a word, phrase or group on each side", and_offset);
                continue;
            }
            Node term = parse_unary(depth);
            if (failed_)
                return nullptr;
            if (term == nullptr)
                continue;
            included = included || term->kind != VARNU_QUERY_NOT;
            all->children.push_back(term.release());
        }
        if (all->children.empty()) {
            if (strict_)
                return fail("empty parentheses at character %zu", start);
            return nullptr;
        }
        if (!included) {
            if (strict_)
                return fail("only exclusions from character %zu on: '-' needs a word, phrase or group to exclude from",
                            start);
            /* Nothing to exclude from: the words count as wanted. */
            for (varnu_query_node*& child : all->children) {
                varnu_query_node* negation = child;
                child = negation->children[0];
                negation->children.clear();
                varnu_query_free(negation);
            }
        }
        if (all->children.size() == 1) {
            Node only(all->children[0]);
            all->children.clear();
            return only;
        }
        return all;
    }

    Node parse_unary(int depth)
    {
        const Token token = peek().token;
        if (token != Token::MINUS && token != Token::NOT)
            return parse_primary(depth);
        const size_t offset = peek().offset;
        at_++;
        if (!starts_operand(peek().token)) {
            if (strict_)
                return fail(token == Token::NOT ? "'NOT' at character %zu must stand right before a word, phrase or group"
                                                : "'-' at character %zu must stand right before a word, phrase or group",
                            offset);
            return nullptr; /* a separator; what follows is read on its own */
        }
        Node excluded = parse_primary(depth);
        if (excluded == nullptr)
            return nullptr;
        Node negation = new_node(VARNU_QUERY_NOT);
        negation->children.push_back(excluded.release());
        return negation;
    }

    Node parse_primary(int depth)
    {
        const Lexeme& lexeme = peek();
        switch (lexeme.token) {
        case Token::WORD:
        case Token::PREFIX:
            if (!count_terms(1))
                return nullptr;
            at_++;
            return new_node(lexeme.token == Token::WORD ? VARNU_QUERY_WORD : VARNU_QUERY_PREFIX, lexeme.word);
        case Token::PHRASE: {
            if (!count_terms(lexeme.words.size()))
                return nullptr;
            at_++;
            Node phrase = new_node(VARNU_QUERY_PHRASE);
            for (const std::string& word : lexeme.words)
                phrase->children.push_back(new_node(VARNU_QUERY_WORD, word).release());
            return phrase;
        }
        case Token::OPEN:
            return parse_group(depth);
        default:
            /* OR, AND, CLOSE and END end a term, and '-' and NOT are read
             * with their operand, before they get here. */
            return fail("unexpected end of the query at character %zu", lexeme.offset);
        }
    }

    Node parse_group(int depth)
    {
        const size_t open = peek().offset;
        at_++;
        if (depth >= VARNU_QUERY_MAX_DEPTH) {
            if (strict_) {
                lorvi_error_set(error_, LORVI_ERROR_LIMIT, "the query nests parentheses more than %d deep",
                                VARNU_QUERY_MAX_DEPTH);
                failed_ = true;
                return nullptr;
            }
            /* Past the bound a '(' is a blank, and so is the ')' that closes it. */
            unmatched_closes_++;
            return nullptr;
        }
        if (strict_ && peek().token == Token::CLOSE)
            return fail("empty parentheses at character %zu", open);
        if (strict_ && peek().token == Token::END)
            return fail("unbalanced parenthesis: '(' at character %zu is not closed", open);
        Node group = parse_or(depth + 1);
        if (failed_)
            return nullptr;
        if (peek().token == Token::CLOSE) {
            at_++;
            /* The ')' of a '(' taken as a blank closes nothing: the rest of
             * this group follows. */
            while (unmatched_closes_ > 0 && peek().token != Token::END) {
                if (peek().token == Token::CLOSE) {
                    unmatched_closes_--;
                    at_++;
                    continue;
                }
                break;
            }
        } else if (strict_) {
            return fail("unbalanced parenthesis: '(' at character %zu is not closed", open);
        } /* read forgivingly, the group closes at the end */
        return group;
    }

    const char* q_;
    const std::vector<Lexeme>& l_;
    bool strict_;
    lorvi_error* error_;
    size_t at_ = 0;
    size_t terms_ = 0;
    size_t unmatched_closes_ = 0;
    bool failed_ = false;
};

/* A word as the reading writes it: in quotes when it would read as an
 * operator. */
std::string reading_word(const std::string& word)
{
    return word == "OR" || word == "AND" || word == "NOT" ? "\"" + word + "\"" : word;
}

} // namespace

varnu_query_node* varnu_query_read(const char* query, unsigned flags, lorvi_error* error)
{
    lorvi_error_clear(error);
    if (query == nullptr) {
        lorvi_error_set(error, LORVI_ERROR_ARGUMENT, "no query was given");
        return nullptr;
    }
    const size_t length = std::strlen(query);
    if (length > VARNU_QUERY_MAX_BYTES) {
        lorvi_error_set(error, LORVI_ERROR_LIMIT, "the query is longer than %d bytes", VARNU_QUERY_MAX_BYTES);
        return nullptr;
    }
    const bool strict = (flags & VARNU_QUERY_STRICT) != 0;
    std::vector<Lexeme> lexemes;
    if (!Lexer(query, length, strict, error).run(&lexemes))
        return nullptr;
    return Parser(query, lexemes, strict, error).parse().release();
}

varnu_query_node* varnu_query_parse(const char* query, lorvi_error* error)
{
    return varnu_query_read(query, VARNU_QUERY_STRICT, error);
}

// Children go first, since their list dies with the node. A subtree must be taken off its parent's
// list before it is released on its own, or it would be freed twice.
void varnu_query_free(varnu_query_node* node)
{
    if (node == nullptr)
        return;
    for (varnu_query_node* child : node->children)
        varnu_query_free(child);
    delete node;
}

std::string varnu_query_describe(const varnu_query_node* node)
{
    if (node == nullptr)
        return "";
    std::string out;
    switch (node->kind) {
    case VARNU_QUERY_WORD:
        return node->word;
    case VARNU_QUERY_PREFIX:
        return node->word + "*";
    case VARNU_QUERY_PHRASE:
        out = "\"";
        for (size_t i = 0; i < node->children.size(); i++)
            out += (i > 0 ? " " : "") + node->children[i]->word;
        return out + "\"";
    case VARNU_QUERY_NOTHING: return "(NOTHING)";
    case VARNU_QUERY_AND: out = "(AND"; break;
    case VARNU_QUERY_OR: out = "(OR"; break;
    case VARNU_QUERY_NOT: out = "(NOT"; break;
    }
    for (const varnu_query_node* child : node->children)
        out += " " + varnu_query_describe(child);
    return out + ")";
}

std::string varnu_query_reading(const varnu_query_node* node)
{
    if (node == nullptr)
        return "";
    std::string out;
    switch (node->kind) {
    case VARNU_QUERY_WORD:
        return reading_word(node->word);
    case VARNU_QUERY_PREFIX:
        return node->word + "*";
    case VARNU_QUERY_PHRASE:
        return varnu_query_describe(node);
    case VARNU_QUERY_NOTHING:
        return "";
    case VARNU_QUERY_NOT: {
        const varnu_query_node* excluded = node->children[0];
        const bool group = excluded->kind == VARNU_QUERY_AND || excluded->kind == VARNU_QUERY_OR;
        return group ? "-(" + varnu_query_reading(excluded) + ")" : "-" + varnu_query_reading(excluded);
    }
    case VARNU_QUERY_AND:
    case VARNU_QUERY_OR:
        break;
    }
    /* AND binds tighter than OR: a group is needed only for an OR inside an
     * AND, and for an operator inside one of its own kind. */
    for (size_t i = 0; i < node->children.size(); i++) {
        const varnu_query_node* child = node->children[i];
        const bool group = child->kind == node->kind || (node->kind == VARNU_QUERY_AND && child->kind == VARNU_QUERY_OR);
        if (i > 0)
            out += node->kind == VARNU_QUERY_OR ? " OR " : " ";
        out += group ? "(" + varnu_query_reading(child) + ")" : varnu_query_reading(child);
    }
    return out;
}
