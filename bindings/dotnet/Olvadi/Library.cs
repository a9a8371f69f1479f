using System;
using System.Globalization;
using System.IO;
using System.Net;
using System.Net.Sockets;
using System.Runtime.InteropServices;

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
            int start = UnprivilegedPortStart();
            string towards = "the local port " + port + " could not be bound on the address towards " + address;
            if (port < start && !MayBindPrivileged())
                return towards + ": the library binds the device's port number on this host too, and a port below " +
                       start + " needs CAP_NET_BIND_SERVICE (or a lower net.ipv4.ip_unprivileged_port_start)";
            if (SendsFrom(address) == address)
                return towards + ": the device is on this host's own address and holds that port itself; run it " +
                       "on another loopback address such as 127.0.0.2";
            return towards + ": this program or another has that device open already, or another user's program " +
                   "holds the port (Linux: ss -ulpn 'sport = :" + port + "'; Windows, where a port serves one " +
                   "handle whatever its device: netstat -abno -p udp)";
        }

        // The lowest port a process may bind without privilege: Linux's
        // sysctl; 0 where no port needs privilege.
        static int UnprivilegedPortStart()
        {
            if (!RuntimeInformation.IsOSPlatform(OSPlatform.Linux))
                return 0;
            try
            {
                int start;
                string text = File.ReadAllText("/proc/sys/net/ipv4/ip_unprivileged_port_start").Trim();
                return int.TryParse(text, NumberStyles.None, CultureInfo.InvariantCulture, out start) ? start : 1024;
            }
            catch (Exception e) when (e is IOException || e is UnauthorizedAccessException)
            {
                return 1024;
            }
        }

        // Whether this process holds CAP_NET_BIND_SERVICE (bit 10 of its effective set).
        static bool MayBindPrivileged()
        {
            try
            {
                foreach (string line in File.ReadAllLines("/proc/self/status"))
                {
                    ulong caps;
                    if (line.StartsWith("CapEff:", StringComparison.Ordinal) &&
                        ulong.TryParse(line.Substring(7).Trim(), NumberStyles.HexNumber, CultureInfo.InvariantCulture, out caps))
                        return (caps >> 10 & 1) == 1;
                }
            }
            catch (Exception e) when (e is IOException || e is UnauthorizedAccessException)
            {
            }
            return true;
        }

        // The local address the system sends from towards the device; a
        // connected UDP socket sends nothing.
        static string SendsFrom(string address)
        {
            try
            {
                using (var socket = new Socket(AddressFamily.InterNetwork, SocketType.Dgram, ProtocolType.Udp))
                {
                    socket.Connect(IPAddress.Parse(address), 9);
                    return ((IPEndPoint)socket.LocalEndPoint).Address.ToString();
                }
            }
            catch (Exception e) when (e is SocketException || e is FormatException)
            {
                return null;
            }
        }
    }
}
