/* LorviQueryException.java: raised by LorviIndex.lookup when the library did
 * not answer a query (past a bound, malformed under a strict reading, or an
 * index it could not read), so that such a query never looks like one that
 * matched nothing. */
package varnu;

/** Unchecked, so that code written against lookup() keeps compiling; a program
 *  that takes queries from people catches it and shows getMessage(). */
public class LorviQueryException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    private final int code;

    /** code is the library's named result code, message its English text. */
    public LorviQueryException(String message, int code) {
        super(message);
        this.code = code;
    }

    /** The named result code of varnu/status.h: 5 LORVI_ERROR_QUERY_SYNTAX,
     *  17 LORVI_ERROR_LIMIT, or the store's failure (12 LORVI_ERROR_STORE,
     *  11 LORVI_ERROR_CORRUPT, ...). */
    public int code() {
        return code;
    }

    /** The library's status of the refused query: always 2. */
    public int status() {
        return 2;
    }
}
