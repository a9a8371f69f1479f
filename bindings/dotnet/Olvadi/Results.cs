namespace Olvadi
{
    // The library's sentence for each result code. The C header offers these
    // only as an inline function, not as an export, so the binding carries its
    // own copy; a test compares it with the header's list.
    internal static class Results
    {
        internal const int Ok = 0;
        internal const int Argument = 1;
        internal const int Bind = 15;
        internal const int RxTimeout = 16;
        internal const int TxTimeout = 17;

        private static readonly string[] Texts =
        {
            "success",                                        // 0
            "invalid argument",                               // 1
            "not a valid handle",                             // 2
            "writing to the device failed",                   // 3
            "reading from the device failed",                 // 4
            null,                                             // 5 is not assigned
            "out of memory",                                  // 6
            "the socket layer could not be started",          // 7
            "malformed reply frame",                          // 8
            "reply carries another command",                  // 9
            "reply too short for the requested values",       // 10
            "reply carries another sequence number",          // 11
            "frame received is not a reply",                  // 12
            "operation not supported or general failure",     // 13
            "socket operation failed",                        // 14
            "the local address and port could not be bound",  // 15
            "no reply from the device within the timeout",    // 16
            "sending timed out",                              // 17
        };

        internal static string Text(int code)
        {
            if (code >= 0 && code < Texts.Length && Texts[code] != null)
                return Texts[code];
            return "unknown result code";
        }
    }
}
