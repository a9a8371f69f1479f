using System;

namespace Olvadi
{
    /// <summary>
    /// The library refused an argument with result code 1 (invalid argument)
    /// before sending anything: an address that is not a dotted-decimal IPv4
    /// address, or an item too long for any datagram.
    /// </summary>
    /// <remarks>
    /// An <see cref="ArgumentException"/>, like the checks the binding makes
    /// itself, and carrying the library's code and sentence like an
    /// <see cref="OlvadiException"/>.
    /// </remarks>
    public sealed class OlvadiArgumentException : ArgumentException
    {
        internal OlvadiArgumentException(string paramName, string detail)
            : base(Library.ResultText(Results.Argument) + " (" + Results.Argument + ")" +
                   (detail == null ? "" : ": " + detail), paramName)
        {
            Code = Results.Argument;
            Text = Library.ResultText(Results.Argument);
        }

        /// <summary>The library's result code: always 1.</summary>
        public int Code { get; }

        /// <summary>The library's sentence for the code, "invalid argument".</summary>
        public string Text { get; }
    }
}
