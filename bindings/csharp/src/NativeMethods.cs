// NativeMethods.cs: the platform-invoke declarations of liblorvi_csharp.so and
// the managed callbacks registered with it once per process. Strings cross as
// UTF-8; handles are the native objects' addresses. LorviIndex and
// LorviResults own the handles and are the API to use.
using System;
using System.IO;
using System.Runtime.InteropServices;

namespace Varnu.Lorvi
{
    internal static class NativeMethods
    {
        internal const string Library = "lorvi_csharp";

        // Entry points and callbacks use the platform's default convention
        // (the C one here, the standard one on Windows), as the library does.
        internal delegate void ExceptionCallback(IntPtr message);

        internal delegate void ExceptionArgumentCallback(IntPtr message, IntPtr parameter);

        // Receives the text of one next() (null at the end) while it is still
        // valid, and returns a GCHandle of its managed copy (zero for null).
        internal delegate IntPtr StringCallback(IntPtr text);

        [DllImport(Library)]
        internal static extern IntPtr CSharp_Lorvi_createInstance(
            [MarshalAs(UnmanagedType.LPUTF8Str)] string directory);

        [DllImport(Library)]
        internal static extern IntPtr CSharp_Lorvi_openIndex(
            [MarshalAs(UnmanagedType.LPUTF8Str)] string directory, uint options);

        [DllImport(Library)]
        internal static extern void CSharp_delete_Lorvi(IntPtr handle);

        [DllImport(Library)]
        internal static extern int CSharp_Lorvi_error(IntPtr handle);

        [DllImport(Library)]
        internal static extern int CSharp_Lorvi_errorCode(IntPtr handle);

        [DllImport(Library, EntryPoint = "CSharp_Lorvi_errorMessage")]
        private static extern IntPtr CSharp_Lorvi_errorMessage(IntPtr handle);

        /// <summary>The instance's last error message, copied from its UTF-8
        /// text ("" after a success).</summary>
        internal static string ErrorMessage(IntPtr handle)
        {
            return Utf8(CSharp_Lorvi_errorMessage(handle));
        }

        /// <summary>Why the iterator's query was refused, copied from its
        /// UTF-8 text ("" when it was answered).</summary>
        internal static string IteratorErrorMessage(IntPtr iterator)
        {
            return Utf8(CSharp_ResultIterator_errorMessage(iterator));
        }

        /// <summary>A copy of the NUL-terminated UTF-8 text at text ("" for
        /// none).</summary>
        internal static string Utf8(IntPtr text)
        {
            if (text == IntPtr.Zero) return "";
            int length = 0;
            while (Marshal.ReadByte(text, length) != 0) length++;
            byte[] bytes = new byte[length];
            Marshal.Copy(text, bytes, 0, length);
            return System.Text.Encoding.UTF8.GetString(bytes);
        }

        [DllImport(Library)]
        internal static extern int CSharp_Lorvi_index(IntPtr handle,
            [MarshalAs(UnmanagedType.LPUTF8Str)] string url,
            [MarshalAs(UnmanagedType.LPUTF8Str)] string text,
            [MarshalAs(UnmanagedType.LPUTF8Str)] string mime);

        /// <summary>flags: 0 reads the query forgivingly, 1 (LOOKUP_STRICT)
        /// refuses a malformed one.</summary>
        [DllImport(Library)]
        internal static extern IntPtr CSharp_Lorvi_lookupWithFlags(IntPtr handle,
            [MarshalAs(UnmanagedType.LPUTF8Str)] string query, int flags);

        [DllImport(Library)]
        internal static extern void CSharp_Lorvi_close(IntPtr handle);

        [DllImport(Library)]
        internal static extern int CSharp_Lorvi_remove(IntPtr handle,
            [MarshalAs(UnmanagedType.LPUTF8Str)] string url);

        [DllImport(Library)]
        internal static extern int CSharp_Lorvi_compact(IntPtr handle);

        [DllImport(Library)]
        internal static extern int CSharp_Lorvi_batch(IntPtr handle, int operation);

        [DllImport(Library)]
        internal static extern IntPtr CSharp_Lorvi_searchWithFlags(IntPtr handle,
            [MarshalAs(UnmanagedType.LPUTF8Str)] string query, long limit, long offset, int order, int snippets,
            int hasFrom, long from, int hasTo, long to, int flags);

        [DllImport(Library)]
        internal static extern void CSharp_delete_SearchResults(IntPtr results);

        [DllImport(Library)]
        internal static extern ulong CSharp_SearchResults_total(IntPtr results);

        [DllImport(Library)]
        internal static extern ulong CSharp_SearchResults_unranked(IntPtr results);

        [DllImport(Library)]
        internal static extern int CSharp_SearchResults_size(IntPtr results);

        [DllImport(Library, EntryPoint = "CSharp_SearchResults_reading")]
        private static extern IntPtr CSharp_SearchResults_reading(IntPtr results);

        /// <summary>How the query was read, copied from its UTF-8.</summary>
        internal static string Reading(IntPtr results)
        {
            return Utf8(CSharp_SearchResults_reading(results));
        }

        [DllImport(Library, EntryPoint = "CSharp_SearchResults_hitString")]
        private static extern IntPtr CSharp_SearchResults_hitString(IntPtr results, int i, int field);

        /// <summary>A text of hit i (field 0 url, 1 title, 2 source, 3 snippet,
        /// 4 marked snippet, 5 HTML snippet), copied from its UTF-8.</summary>
        internal static string HitString(IntPtr results, int i, int field)
        {
            return Utf8(CSharp_SearchResults_hitString(results, i, field));
        }

        [DllImport(Library)]
        internal static extern double CSharp_SearchResults_hitScore(IntPtr results, int i);

        [DllImport(Library)]
        internal static extern long CSharp_SearchResults_hitDate(IntPtr results, int i);

        [DllImport(Library)]
        internal static extern int CSharp_SearchResults_hitMarkCount(IntPtr results, int i);

        [DllImport(Library)]
        internal static extern long CSharp_SearchResults_hitMark(IntPtr results, int i, int k);

        [DllImport(Library)]
        internal static extern int CSharp_Lorvi_indexDirectory(IntPtr handle,
            [MarshalAs(UnmanagedType.LPUTF8Str)] string path,
            [MarshalAs(UnmanagedType.LPUTF8Str)] string baseUrl,
            [MarshalAs(UnmanagedType.LPUTF8Str)] string source,
            [Out] long[] counts);

        [DllImport(Library)]
        internal static extern int CSharp_Lorvi_indexWithProperties(IntPtr handle,
            [MarshalAs(UnmanagedType.LPUTF8Str)] string url,
            [MarshalAs(UnmanagedType.LPUTF8Str)] string text,
            [MarshalAs(UnmanagedType.LPUTF8Str)] string mime,
            [MarshalAs(UnmanagedType.LPUTF8Str)] string date,
            [MarshalAs(UnmanagedType.LPUTF8Str)] string source,
            [MarshalAs(UnmanagedType.LPUTF8Str)] string title);

        [DllImport(Library)]
        private static extern IntPtr CSharp_ResultIterator_next(IntPtr handle);

        [DllImport(Library)]
        internal static extern int CSharp_ResultIterator_status(IntPtr handle);

        [DllImport(Library)]
        internal static extern int CSharp_ResultIterator_errorCode(IntPtr handle);

        [DllImport(Library, EntryPoint = "CSharp_ResultIterator_errorMessage")]
        private static extern IntPtr CSharp_ResultIterator_errorMessage(IntPtr handle);

        [DllImport(Library)]
        internal static extern void CSharp_ResultIterator_close(IntPtr handle);

        [DllImport(Library)]
        internal static extern void CSharp_delete_ResultIterator(IntPtr handle);

        [DllImport(Library)]
        private static extern void SWIGRegisterExceptionCallbacks_varnu(
            ExceptionCallback application, ExceptionCallback arithmetic, ExceptionCallback divideByZero,
            ExceptionCallback indexOutOfRange, ExceptionCallback invalidCast, ExceptionCallback invalidOperation,
            ExceptionCallback io, ExceptionCallback nullReference, ExceptionCallback outOfMemory,
            ExceptionCallback overflow, ExceptionCallback system);

        [DllImport(Library)]
        private static extern void SWIGRegisterExceptionArgumentCallbacks_varnu(
            ExceptionArgumentCallback argument, ExceptionArgumentCallback argumentNull,
            ExceptionArgumentCallback argumentOutOfRange);

        [DllImport(Library)]
        private static extern void SWIGRegisterStringCallback_varnu(StringCallback callback);

        // The native library keeps only function pointers: these fields keep
        // the delegates behind them alive for the life of the process.
        private static readonly ExceptionCallback[] exceptionCallbacks;
        private static readonly ExceptionArgumentCallback[] exceptionArgumentCallbacks;
        private static readonly StringCallback stringCallback;

        // The exception a callback raised during the current native call.
        [ThreadStatic] private static Exception pending;

        static NativeMethods()
        {
            // In the order of the native exception table.
            Func<string, Exception>[] kinds =
            {
                m => new ApplicationException(m), m => new ArithmeticException(m),
                m => new DivideByZeroException(m), m => new IndexOutOfRangeException(m),
                m => new InvalidCastException(m), m => new InvalidOperationException(m),
                m => new IOException(m), m => new NullReferenceException(m),
                m => new OutOfMemoryException(m), m => new OverflowException(m),
                m => new SystemException(m),
            };
            exceptionCallbacks = Array.ConvertAll(kinds, kind =>
                (ExceptionCallback)(message => Raise(kind(Marshal.PtrToStringUTF8(message)))));
            Func<string, string, Exception>[] argumentKinds =
            {
                (m, p) => new ArgumentException(m, p),
                (m, p) => new ArgumentNullException(p, m),
                (m, p) => new ArgumentOutOfRangeException(p, m),
            };
            exceptionArgumentCallbacks = Array.ConvertAll(argumentKinds, kind =>
                (ExceptionArgumentCallback)((message, parameter) =>
                    Raise(kind(Marshal.PtrToStringUTF8(message), Marshal.PtrToStringUTF8(parameter)))));
            stringCallback = CopyText;

            ExceptionCallback[] e = exceptionCallbacks;
            SWIGRegisterExceptionCallbacks_varnu(e[0], e[1], e[2], e[3], e[4], e[5], e[6], e[7], e[8], e[9], e[10]);
            ExceptionArgumentCallback[] a = exceptionArgumentCallbacks;
            SWIGRegisterExceptionArgumentCallbacks_varnu(a[0], a[1], a[2]);
            SWIGRegisterStringCallback_varnu(stringCallback);
        }

        // Keeps the first exception of a call; the caller throws it on return.
        private static void Raise(Exception exception)
        {
            if (pending == null) pending = exception;
        }

        private static IntPtr CopyText(IntPtr text)
        {
            if (text == IntPtr.Zero) return IntPtr.Zero;
            return GCHandle.ToIntPtr(GCHandle.Alloc(Marshal.PtrToStringUTF8(text)));
        }

        /// <summary>Throws the exception that a native callback raised during
        /// the last call on this thread, if any.</summary>
        internal static void ThrowPending()
        {
            Exception exception = pending;
            if (exception == null) return;
            pending = null;
            throw exception;
        }

        /// <summary>The next URL of the iterator, or null at the end.</summary>
        internal static string NextUrl(IntPtr iterator)
        {
            IntPtr copy = CSharp_ResultIterator_next(iterator);
            ThrowPending();
            if (copy == IntPtr.Zero) return null;
            GCHandle handle = GCHandle.FromIntPtr(copy);
            try
            {
                return (string)handle.Target;
            }
            finally
            {
                handle.Free();
            }
        }
    }
}
