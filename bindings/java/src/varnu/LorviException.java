/* LorviException.java: the checked exception of the Java API, raised when an
 * index cannot be opened or a document cannot be indexed. */
package varnu;

import java.io.IOException;

public class LorviException extends IOException {
    private static final long serialVersionUID = 1L;

    private final int status;
    private final int code;

    public LorviException(String message, int status) {
        this(message, status, 12);
    }

    /** code is the library's named result code (LORVI_ERROR_STORE is 12). */
    public LorviException(String message, int status, int code) {
        super(message + " (status " + status + ")");
        this.status = status;
        this.code = code;
    }

    /** The named result code of varnu/status.h: 9 LORVI_ERROR_NO_SPACE,
     *  2 LORVI_ERROR_UNSUPPORTED_MIME, 7 LORVI_ERROR_NO_INDEX, and so on. */
    public int code() {
        return code;
    }

    /** The library's status code: 1 the transducer failed to load, 2 the index
     *  failed to open or a document was not indexed; for remove and compact,
     *  a named code of varnu/status.h. */
    public int status() {
        return status;
    }
}
