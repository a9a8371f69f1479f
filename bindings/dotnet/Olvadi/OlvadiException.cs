using System;

namespace Olvadi
{
    /// <summary>
    /// A call to the library failed with a nonzero result code: the device did
    /// not answer in time, answered with something other than the awaited
    /// reply, or the socket could not be set up or used.
    /// </summary>
    /// <remarks>
    /// Mistakes in the arguments are not reported this way: they throw an
    /// <see cref="ArgumentException"/> before anything is sent (an
    /// <see cref="OlvadiArgumentException"/> when the library found them).
    /// </remarks>
    public sealed class OlvadiException : Exception
    {
        /// <summary>Makes the exception for a result code of the library.</summary>
        /// <param name="code">The library's result code (not 0).</param>
        public OlvadiException(int code)
            : this(code, null)
        {
        }

        // With what the code means here, after the library's sentence.
        internal OlvadiException(int code, string detail)
            : base(Library.ResultText(code) + " (" + code + ")" + (detail == null ? "" : ": " + detail))
        {
            Code = code;
        }

        /// <summary>The library's result code, for example 16 when no reply came within the timeout.</summary>
        public int Code { get; }

        /// <summary>The library's sentence for <see cref="Code"/>.</summary>
        public string Text
        {
            get { return Library.ResultText(Code); }
        }

        /// <summary>True when the device did not answer in time (16) or sending timed out (17).</summary>
        public bool IsTimeout
        {
            get { return Code == Results.RxTimeout || Code == Results.TxTimeout; }
        }
    }
}
