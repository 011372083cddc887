// LorviQueryException.cs: raised by LorviIndex.Lookup when the library did not
// answer a query (past a bound, malformed under a strict reading, or an index
// it could not read), so that such a query never looks like one that matched
// nothing.
namespace Varnu.Lorvi
{
    public class LorviQueryException : LorviException
    {
        /// <summary>code is the library's named result code (5
        /// LORVI_ERROR_QUERY_SYNTAX, 17 LORVI_ERROR_LIMIT, or a store code);
        /// message is its English text, which becomes Message unchanged.</summary>
        public LorviQueryException(string message, int code)
            : base(message, 2, code)
        {
            QueryMessage = message;
        }

        /// <summary>The library's message alone, without the status that
        /// Message adds: what is wrong with the query and where.</summary>
        public string QueryMessage { get; }
    }
}
