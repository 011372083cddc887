/* varnu_query.cc: the query parser. A lexer cuts the query into words,
 * prefixes, phrases and operator tokens with the index's word rule; a
 * recursive descent over the tokens builds the tree and refuses, with a
 * message that names the place, every query it cannot read as written. */
#include "varnu_query.h"

#include <cstring>
#include <memory>

#include "text/articledb_util.h"

namespace {

// Juxtaposed terms produce no token of their own, so AND exists only in the tree. END is a real
// entry at the back of the list, and the parser stops on it instead of testing an index.
enum class Token { WORD, PREFIX, PHRASE, OR, MINUS, OPEN, CLOSE, END };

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

// Makes one forward pass over a borrowed query. The first failure sets the error and stops the
// pass, and the lexemes gathered up to then are not parsed.
class Lexer {
public:
    Lexer(const char* query, size_t length, lorvi_error* error) : q_(query), n_(length), error_(error) {}

    /* Fills lexemes; false with the error set. */
    bool run(std::vector<Lexeme>* lexemes)
    {
        size_t at = 0;
        while (at < n_) {
            const unsigned char c = static_cast<unsigned char>(q_[at]);
            if (articledb_util_letter_length(q_ + at, remaining(at)) > 0) {
                std::string word;
                size_t end = 0;
                if (!read_word(at, n_, &word, &end))
                    return false;
                // The star must touch the word: 'tau*' gives PREFIX "tau" with end at 3, and
                // reading resumes at 4. In 'tau*x' a letter follows the star, so the query is
                // refused with byte 4, the star itself, instead of being split into a prefix and a
                // word.
                if (end < n_ && q_[end] == '*') {
                    if (end + 1 < n_ && (q_[end + 1] == '*' || articledb_util_letter_length(q_ + end + 1, remaining(end + 1)) > 0))
                        return fail(LORVI_ERROR_QUERY_SYNTAX, "'*' may only end a word, as in 'tau*' (at byte %zu)", end + 1);
                    lexemes->push_back({Token::PREFIX, at, std::move(word), {}});
                    at = end + 1;
                } else {
                    // Only the whole word in capitals is the operator; "or" stays a word. Quoted,
                    // "OR" is a word too, because read_phrase makes its lexemes without this test.
                    const Token token = word == "OR" ? Token::OR : Token::WORD;
                    lexemes->push_back({token, at, std::move(word), {}});
                    at = end;
                }
            } else if (c == '"') {
                // The start is passed by value, so read_phrase can write the position after the
                // closing quote into the same variable. On failure it leaves that variable alone.
                if (!read_phrase(at, lexemes, &at))
                    return false;
            } else if (c == '(') {
                lexemes->push_back({Token::OPEN, at, {}, {}});
                at++;
            } else if (c == ')') {
                lexemes->push_back({Token::CLOSE, at, {}, {}});
                at++;
            } else if (c == '-') {
                // A zero byte stands in for the end of the query, so a trailing '-' is refused
                // just like '- a' and '--a'.
                const char next = at + 1 < n_ ? q_[at + 1] : '\0';
                if (next != '"' && next != '(' && articledb_util_letter_length(q_ + at + 1, remaining(at + 1)) == 0)
                    return fail(LORVI_ERROR_QUERY_SYNTAX,
                                "'-' must stand right before the word, phrase or group it excludes (at byte %zu)",
                                at + 1);
                lexemes->push_back({Token::MINUS, at, {}, {}});
                at++;
            } else if (c == '*') {
                return fail(LORVI_ERROR_QUERY_SYNTAX, "'*' must follow a word directly, as in 'tau*' (at byte %zu)",
                            at + 1);
            } else {
                at++; /* any other byte separates words, as in documents */
            }
        }
        // The parser needs this entry: it looks at the next token without a bounds check, and an
        // empty query still gives it one token to look at.
        lexemes->push_back({Token::END, n_, {}, {}});
        return true;
    }

private:
    // The narrowing cannot overflow, because varnu_query_parse refuses a query above
    // VARNU_QUERY_MAX_BYTES before a Lexer is made.
    gint32 remaining(size_t at) const { return static_cast<gint32>(n_ - at); }

    // The format must hold exactly one %zu for position. The constant result lets a caller report
    // and give up in a single return.
    bool fail(int code, const char* format, size_t position)
    {
        lorvi_error_set(error_, code, format, position);
        return false;
    }

    /* The word that starts with a letter at at, read no further than limit;
     * false when it is a token that the index never files as a word (an
     * address, a dotted number). */
    bool read_word(size_t at, size_t limit, std::string* word, size_t* end)
    {
        gint32 length = 0;
        // Passing the limit keeps a word inside a phrase from running over the closing quote. The
        // length is also used when the token is refused, to quote it in the message.
        const int kind = articledb_util_word_at(q_ + at, static_cast<gint32>(limit - at), &length);
        if (kind != 1) {
            lorvi_error_set(error_, LORVI_ERROR_QUERY_SYNTAX,
                            "'%s' (at byte %zu) is an address or a number with points, which the index does "
                            "not file as words",
                            excerpt(q_, at, static_cast<size_t>(length)).c_str(), at + 1);
            return false;
        }
        word->assign(q_ + at, static_cast<size_t>(length));
        *end = at + static_cast<size_t>(length);
        return true;
    }

    /* The phrase whose opening quote is at open; a phrase of one word is that
     * word. */
    bool read_phrase(size_t open, std::vector<Lexeme>* lexemes, size_t* after)
    {
        // The search starts behind the opening quote and spans zero bytes when that quote ends the
        // query. There is no escape: the next quote closes the phrase.
        const void* close = std::memchr(q_ + open + 1, '"', n_ - open - 1);
        if (close == nullptr)
            return fail(LORVI_ERROR_QUERY_SYNTAX, "unbalanced quote: the phrase opened at byte %zu is not closed",
                        open + 1);
        const size_t end = static_cast<size_t>(static_cast<const char*>(close) - q_);
        std::vector<std::string> words;
        for (size_t at = open + 1; at < end;) {
            // Between the quotes, every byte that starts no letter is a separator, so '-', '(' and
            // ')' lose their operator meaning there.
            if (articledb_util_letter_length(q_ + at, static_cast<gint32>(end - at)) == 0) {
                at++;
                continue;
            }
            std::string word;
            size_t word_end = 0;
            if (!read_word(at, end, &word, &word_end))
                return false;
            if (word_end < end && q_[word_end] == '*')
                return fail(LORVI_ERROR_QUERY_SYNTAX, "a prefix cannot stand inside a phrase (at byte %zu)",
                            word_end + 1);
            words.push_back(std::move(word));
            at = word_end;
        }
        if (words.empty())
            return fail(LORVI_ERROR_QUERY_SYNTAX, "the phrase at byte %zu holds no word", open + 1);
        // Unwrapping here keeps the rule that a PHRASE has at least two words. The lexeme keeps
        // the offset of the quote, not that of the word.
        if (words.size() == 1)
            lexemes->push_back({Token::WORD, open, std::move(words[0]), {}});
        else
            lexemes->push_back({Token::PHRASE, open, {}, std::move(words)});
        *after = end + 1;
        return true;
    }

    const char* q_;
    size_t n_;
    lorvi_error* error_;
};

// Recursive descent without backtracking: parse_or calls parse_and, which calls parse_unary and
// then parse_primary, which returns to parse_or for a group. Each leaves at_ on the first token it
// did not consume. A null result means the error is already set, so callers pass it up without
// touching it.
class Parser {
public:
    Parser(const std::vector<Lexeme>& lexemes, lorvi_error* error) : l_(lexemes), error_(error) {}

    Node parse()
    {
        Node root = parse_or(0);
        if (root == nullptr)
            return nullptr;
        // parse_or succeeds only in front of END or CLOSE, and a group consumes its own CLOSE. One
        // left at this level therefore has no partner: 'a)' is refused at byte 2.
        if (peek().token == Token::CLOSE)
            return fail(LORVI_ERROR_QUERY_SYNTAX, "unbalanced parenthesis: ')' at byte %zu has no '(' before it",
                        peek().offset + 1);
        return root;
    }

private:
    // Stays in range because no method steps past END.
    const Lexeme& peek() const { return l_[at_]; }

    Node fail(int code, const char* format, size_t position)
    {
        lorvi_error_set(error_, code, format, position);
        return nullptr;
    }

    // Called before the nodes are built. The total of 256 passes and 257 fails; a phrase adds all
    // its words at once.
    bool count_terms(size_t terms)
    {
        terms_ += terms;
        if (terms_ <= VARNU_QUERY_MAX_TERMS)
            return true;
        lorvi_error_set(error_, LORVI_ERROR_LIMIT, "the query holds more than %d words", VARNU_QUERY_MAX_TERMS);
        return false;
    }

    // Without an OR the single side is returned as it is, so no OR node has just one child. A
    // chain stays flat: 'a OR b OR c' becomes (OR a b c).
    Node parse_or(int depth)
    {
        Node first = parse_and(depth);
        if (first == nullptr || peek().token != Token::OR)
            return first;
        Node either = new_node(VARNU_QUERY_OR);
        either->children.push_back(first.release());
        while (peek().token == Token::OR) {
            const size_t or_offset = peek().offset;
            at_++;
            // Tested here so that the message names the OR lacking its right side; parse_and would
            // report the token behind it.
            const Token next = peek().token;
            if (next == Token::END || next == Token::CLOSE || next == Token::OR)
                return fail(LORVI_ERROR_QUERY_SYNTAX,
                            "'OR' at byte %zu needs a word, phrase or group on each side", or_offset + 1);
            Node side = parse_and(depth);
            if (side == nullptr)
                return nullptr;
            either->children.push_back(side.release());
        }
        return either;
    }

    // Collects terms up to END, CLOSE or OR into one flat node: 'a b -c' becomes (AND a b (NOT
    // c)). Since a run made only of exclusions is refused, the result is never a NOT, which keeps
    // NOT out of OR nodes, groups and the root.
    Node parse_and(int depth)
    {
        const Lexeme& first = peek();
        if (first.token == Token::OR)
            return fail(LORVI_ERROR_QUERY_SYNTAX, "'OR' at byte %zu needs a word, phrase or group on each side",
                        first.offset + 1);
        if (first.token == Token::END) {
            lorvi_error_set(error_, LORVI_ERROR_QUERY_SYNTAX, "the query holds no word");
            return nullptr;
        }
        if (first.token == Token::CLOSE)
            return fail(LORVI_ERROR_QUERY_SYNTAX, "empty parentheses before byte %zu", first.offset + 1);
        const size_t start = first.offset;
        Node all = new_node(VARNU_QUERY_AND);
        bool included = false;
        while (peek().token != Token::END && peek().token != Token::CLOSE && peek().token != Token::OR) {
            Node term = parse_unary(depth);
            if (term == nullptr)
                return nullptr;
            // One term that is not excluded is enough, wherever it stands, so '-a b' is accepted.
            // A group checks its own terms: 'a (-b)' is refused at byte 4 although a stands
            // outside.
            included = included || term->kind != VARNU_QUERY_NOT;
            all->children.push_back(term.release());
        }
        if (!included)
            return fail(LORVI_ERROR_QUERY_SYNTAX,
                        "only exclusions from byte %zu on: '-' needs a word, phrase or group to exclude from",
                        start + 1);
        if (all->children.size() == 1) {
            // The child gets its new owner first and is then taken off the list; otherwise freeing
            // the AND node would free the child being returned.
            Node only(all->children[0]);
            all->children.clear();
            return only;
        }
        return all;
    }

    Node parse_unary(int depth)
    {
        if (peek().token != Token::MINUS)
            return parse_primary(depth);
        at_++;
        Node excluded = parse_primary(depth);
        if (excluded == nullptr)
            return nullptr;
        Node negation = new_node(VARNU_QUERY_NOT);
        negation->children.push_back(excluded.release());
        return negation;
    }

    Node parse_primary(int depth)
    {
        // The reference is to the list entry, not to the cursor, so it still names this token
        // after at_ moves on.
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
        case Token::OPEN: {
            // The outermost level is depth 0, so the 32nd nested '(' arrives with depth 31 and
            // passes, and the 33rd is refused. Groups side by side do not add up.
            if (depth >= VARNU_QUERY_MAX_DEPTH)
                return fail(LORVI_ERROR_LIMIT, "the query nests parentheses more than %zu deep",
                            static_cast<size_t>(VARNU_QUERY_MAX_DEPTH));
            const size_t open = lexeme.offset;
            at_++;
            if (peek().token == Token::CLOSE)
                return fail(LORVI_ERROR_QUERY_SYNTAX, "empty parentheses at byte %zu", open + 1);
            if (peek().token == Token::END)
                return fail(LORVI_ERROR_QUERY_SYNTAX, "unbalanced parenthesis: '(' at byte %zu is not closed",
                            open + 1);
            Node group = parse_or(depth + 1);
            if (group == nullptr)
                return nullptr;
            // A successful parse_or stops only at CLOSE or END, so anything but CLOSE means the
            // query ran out. The message points back to the '(' that was left open.
            if (peek().token != Token::CLOSE)
                return fail(LORVI_ERROR_QUERY_SYNTAX, "unbalanced parenthesis: '(' at byte %zu is not closed",
                            open + 1);
            at_++;
            // Parentheses leave no node, but the group's own node is not merged into its parent:
            // 'a (b c)' becomes (AND a (AND b c)).
            return group;
        }
        case Token::MINUS:
            return fail(LORVI_ERROR_QUERY_SYNTAX, "'-' at byte %zu must stand right before a word, phrase or group",
                        lexeme.offset + 1);
        default:
            /* OR, CLOSE and END end a conjunction before they get here. */
            return fail(LORVI_ERROR_QUERY_SYNTAX, "unexpected end of the query at byte %zu", lexeme.offset + 1);
        }
    }

    // Borrowed; the list must outlive the parser and stay unchanged while it runs.
    const std::vector<Lexeme>& l_;
    lorvi_error* error_;
    size_t at_ = 0;
    // Counts across the whole query and is not reset for groups or the sides of an OR.
    size_t terms_ = 0;
};

} // namespace

varnu_query_node* varnu_query_parse(const char* query, lorvi_error* error)
{
    // Cleared first, so an error left from an earlier call cannot be mistaken for one of this
    // query.
    lorvi_error_clear(error);
    if (query == nullptr) {
        lorvi_error_set(error, LORVI_ERROR_ARGUMENT, "no query was given");
        return nullptr;
    }
    const size_t length = std::strlen(query);
    // Exactly 16384 bytes still pass. The test must come before the lexer, whose 32-bit lengths
    // depend on it.
    if (length > VARNU_QUERY_MAX_BYTES) {
        lorvi_error_set(error, LORVI_ERROR_LIMIT, "the query is longer than %d bytes", VARNU_QUERY_MAX_BYTES);
        return nullptr;
    }
    std::vector<Lexeme> lexemes;
    if (!Lexer(query, length, error).run(&lexemes))
        return nullptr;
    // Ownership of the tree passes to the caller here; after a failure the released pointer is
    // simply null.
    return Parser(lexemes, error).parse().release();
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

// Words, prefixes and phrases return directly; the three operators only choose their opening and
// share the loop at the end. The query 'a -b OR "c d"' gives (OR (AND a (NOT b)) "c d").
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
        // Takes the words straight from the children, relying on a phrase holding only WORD nodes.
        // The first word gets no space before it.
        for (size_t i = 0; i < node->children.size(); i++)
            out += (i > 0 ? " " : "") + node->children[i]->word;
        return out + "\"";
    case VARNU_QUERY_AND: out = "(AND"; break;
    case VARNU_QUERY_OR: out = "(OR"; break;
    case VARNU_QUERY_NOT: out = "(NOT"; break;
    }
    for (const varnu_query_node* child : node->children)
        out += " " + varnu_query_describe(child);
    return out + ")";
}
