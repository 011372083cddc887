// LorviException.cs: raised by the C# API when an index cannot be opened or a
// document cannot be indexed; Status carries the library's status code.
using System;

namespace Varnu.Lorvi
{
    public class LorviException : Exception
    {
        public LorviException(string message, int status)
            : base(message + " (status " + status + ")")
        {
            Status = status;
        }

        /// <summary>1: the transducer failed to load. 2: the index failed to
        /// open, or the operation failed.</summary>
        public int Status { get; }
    }
}
