using System;

namespace Olvadi
{
    /// <summary>Facts about the loaded native library.</summary>
    public static class Library
    {
        /// <summary>The version the native library reports, for example 2.1.</summary>
        /// <exception cref="DllNotFoundException">The native library (olvadi.dll, libolvadi.so) cannot be found.</exception>
        public static Version Version
        {
            get
            {
                uint version;
                Check(NativeMethods.olvadi_version_get(out version));
                return new Version((int)(version >> 8), (int)(version & 0xFF));
            }
        }

        /// <summary>The library's sentence for a result code; "unknown result code" for any other number.</summary>
        /// <param name="code">A result code, as in <see cref="OlvadiException.Code"/>.</param>
        public static string ResultText(int code)
        {
            return Results.Text(code);
        }

        internal static void Check(int code, string paramName = "items")
        {
            if (code != Results.Ok)
                throw Failure(code, paramName);
        }

        // The exception for a nonzero code: the library's 1 is a caller's
        // mistake, so an ArgumentException; the others an OlvadiException.
        internal static Exception Failure(int code, string paramName = "items", string detail = null)
        {
            if (code == Results.Argument)
                return new OlvadiArgumentException(paramName, detail);
            return new OlvadiException(code, detail);
        }

        // What a failed bind (15) means, and what to try; the same words in every binding.
        internal static string BindHint(string address, ushort port)
        {
            return "the local port " + port + " could not be bound on the address towards " + address +
                   ". A device on this host's own address holds that port itself: run it on another loopback " +
                   "address such as 127.0.0.2. Otherwise another program holds the port, or this program has " +
                   "the device open already";
        }
    }
}
