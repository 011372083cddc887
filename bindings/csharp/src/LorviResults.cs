// LorviResults.cs: the URLs that one lookup found, enumerable once. It owns
// the native iterator, which holds read cursors on the index: the end of the
// enumeration, the enumerator's Dispose (foreach calls it) or the results'
// Dispose frees it.
using System;
using System.Collections;
using System.Collections.Generic;

namespace Varnu.Lorvi
{
    public sealed class LorviResults : IEnumerable<string>, IDisposable
    {
        private IntPtr handle;
        private bool enumerated;

        internal LorviResults(IntPtr handle)
        {
            this.handle = handle;
        }

        /// <summary>Whether the native iterator has been freed.</summary>
        public bool IsClosed => handle == IntPtr.Zero;

        /// <summary>The one enumeration of these results.</summary>
        /// <exception cref="InvalidOperationException">When called a second time.</exception>
        /// <exception cref="ObjectDisposedException">After Dispose().</exception>
        public IEnumerator<string> GetEnumerator()
        {
            if (enumerated) throw new InvalidOperationException("lookup results can be enumerated only once");
            if (handle == IntPtr.Zero) throw new ObjectDisposedException(nameof(LorviResults));
            enumerated = true;
            return Enumerate();
        }

        IEnumerator IEnumerable.GetEnumerator() => GetEnumerator();

        /// <summary>Frees the native iterator and its cursors. Idempotent.</summary>
        public void Dispose()
        {
            IntPtr closing = handle;
            handle = IntPtr.Zero;
            NativeMethods.CSharp_delete_ResultIterator(closing);
        }

        private IEnumerator<string> Enumerate()
        {
            try
            {
                while (true)
                {
                    if (handle == IntPtr.Zero) throw new ObjectDisposedException(nameof(LorviResults));
                    string url = NativeMethods.NextUrl(handle);
                    if (url == null) yield break;
                    yield return url;
                }
            }
            finally
            {
                Dispose();
            }
        }
    }
}
