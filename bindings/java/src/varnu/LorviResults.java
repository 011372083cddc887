/* LorviResults.java: the URLs that one lookup found, as a single-use Iterable
 * for for-each loops. It owns the native iterator, which holds read cursors on
 * the index: reaching the end or close() frees it, so use try-with-resources
 * when a loop may stop early. */
package varnu;

import java.util.Iterator;
import java.util.NoSuchElementException;

public final class LorviResults implements Iterable<String>, AutoCloseable {
    private long handle;
    private boolean iterated;
    private boolean exhausted;

    LorviResults(long handle) {
        this.handle = handle;
    }

    /** The one iterator over these results.
     *  @throws IllegalStateException when called a second time or after close() */
    @Override
    public Iterator<String> iterator() {
        if (iterated) {
            throw new IllegalStateException("lookup results can be iterated only once");
        }
        if (handle == 0) {
            throw new IllegalStateException("the lookup results are closed");
        }
        iterated = true;
        return new Iterator<String>() {
            private String pending;
            private boolean fetched;

            @Override
            public boolean hasNext() {
                if (!fetched) {
                    pending = fetch();
                    fetched = true;
                }
                return pending != null;
            }

            @Override
            public String next() {
                if (!hasNext()) {
                    throw new NoSuchElementException();
                }
                fetched = false;
                String url = pending;
                pending = null;
                return url;
            }
        };
    }

    /** Whether the native iterator has been freed (by close() or at the end). */
    public boolean isClosed() {
        return handle == 0;
    }

    /** Frees the native iterator and its cursors. Idempotent. */
    @Override
    public void close() {
        long closing = handle;
        handle = 0;
        varnuJNI.delete_ResultIterator(closing);
    }

    private String fetch() {
        if (exhausted) {
            return null;
        }
        if (handle == 0) {
            throw new IllegalStateException("the lookup results are closed");
        }
        String url = varnuJNI.ResultIterator_next(handle, this);
        if (url == null) {
            exhausted = true;
            close();
        }
        return url;
    }
}
