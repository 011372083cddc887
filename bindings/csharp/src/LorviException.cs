// LorviException.cs: raised by the C# API when an index cannot be opened or a
// document cannot be indexed; Status carries the library's status code.
using System;

namespace Varnu.Lorvi
{
    public class LorviException : Exception
    {
        public LorviException(string message, int status)
            : this(message, status, 12)
        {
        }

        /// <summary>code is the library's named result code
        /// (LORVI_ERROR_STORE is 12).</summary>
        public LorviException(string message, int status, int code)
            : base(message + " (status " + status + ")")
        {
            Status = status;
            Code = code;
        }

        /// <summary>The named result code of varnu/status.h: 9
        /// LORVI_ERROR_NO_SPACE, 2 LORVI_ERROR_UNSUPPORTED_MIME, 7
        /// LORVI_ERROR_NO_INDEX, and so on.</summary>
        public int Code { get; }

        /// <summary>1: the transducer failed to load. 2: the index failed to
        /// open, or the operation failed.</summary>
        public int Status { get; }
    }
}
