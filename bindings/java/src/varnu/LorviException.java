/* LorviException.java: the checked exception of the Java API, raised when an
 * index cannot be opened or a document cannot be indexed. */
package varnu;

import java.io.IOException;

public class LorviException extends IOException {
    private static final long serialVersionUID = 1L;

    private final int status;

    public LorviException(String message, int status) {
        super(message + " (status " + status + ")");
        this.status = status;
    }

    /** The library's status code: 1 the transducer failed to load, 2 the index
     *  failed to open or a document was not indexed; for remove and compact,
     *  a named code of varnu/status.h. */
    public int status() {
        return status;
    }
}
