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

        internal static void Check(int code)
        {
            if (code != Results.Ok)
                throw new OlvadiException(code);
        }
    }
}
