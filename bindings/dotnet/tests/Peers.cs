using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Net;
using System.Net.Sockets;
using System.Reflection;
using System.Runtime.InteropServices;
using NUnit.Framework;

namespace Olvadi.Tests
{
    // Where the tests find the tree and the programs; test.sh sets these, and
    // the defaults suit a build in build/dotnet next to build/default.
    internal static class Paths
    {
        private static string Setting(string name, string fallback)
        {
            string value = Environment.GetEnvironmentVariable(name);
            return string.IsNullOrEmpty(value) ? fallback : value;
        }

        private static string BuildDirectory
        {
            get { return Path.GetDirectoryName(Assembly.GetExecutingAssembly().Location); }
        }

        public static string Source
        {
            get { return Setting("OLVADI_SOURCE_DIR", Path.GetFullPath(Path.Combine(BuildDirectory, "..", ".."))); }
        }

        public static string Simulator
        {
            get { return Setting("OLVADI_SIM", Path.Combine(Source, "build", "default", "tools", "sim", "olvadi-sim")); }
        }

        public static string Example
        {
            get { return Setting("OLVADI_EXAMPLE", Path.Combine(BuildDirectory, "ReadWrite.exe")); }
        }

        public static string SampleValues
        {
            get { return Path.Combine(Source, "tools", "sim", "sample-values.txt"); }
        }
    }

    // The simulator program on 127.0.0.2 at a port the system picks, stopped
    // with SIGTERM (by its pid) so that it prints its counters.
    internal sealed class Simulator : IDisposable
    {
        public const string Address = "127.0.0.2";

        private const int SIGTERM = 15;

        // Process.Kill would send SIGKILL, after which no counters are printed.
        [DllImport("libc", SetLastError = true)]
        private static extern int kill(int pid, int signal);

        private readonly Process process;
        private Dictionary<string, long> counters;

        private Simulator(Process process, ushort port)
        {
            this.process = process;
            Port = port;
        }

        public ushort Port { get; }

        public static Simulator Start(params string[] options)
        {
            var arguments = new List<string> { "--address", Address, "--port", "0" };
            arguments.AddRange(options);
            var start = new ProcessStartInfo(Paths.Simulator, string.Join(" ", arguments))
            {
                UseShellExecute = false,
                RedirectStandardOutput = true,
                RedirectStandardError = true,
            };
            Process process = Process.Start(start);
            string line = process.StandardOutput.ReadLine();
            const string prefix = "listening on " + Address + ":";
            if (line == null || !line.StartsWith(prefix, StringComparison.Ordinal))
            {
                process.WaitForExit();
                throw new InvalidOperationException("olvadi-sim did not start: " + line + " " +
                                                    process.StandardError.ReadToEnd());
            }
            return new Simulator(process, ushort.Parse(line.Substring(prefix.Length)));
        }

        public static Simulator WithSampleValues(params string[] options)
        {
            var all = new List<string> { "--values", Paths.SampleValues };
            all.AddRange(options);
            return Start(all.ToArray());
        }

        public Device Open(uint timeoutMs = 2000)
        {
            return Device.Open(Address, Port, timeoutMs);
        }

        // Stops the simulator and returns its counters (name to count).
        public Dictionary<string, long> Stop()
        {
            if (counters != null)
                return counters;
            Assert.AreEqual(0, kill(process.Id, SIGTERM), "kill(SIGTERM) of olvadi-sim");
            string errors = process.StandardError.ReadToEnd();
            process.WaitForExit();
            counters = new Dictionary<string, long>();
            foreach (string word in errors.Split(' ', '\n'))
            {
                int equals = word.IndexOf('=');
                if (equals > 0)
                    counters[word.Substring(0, equals)] = long.Parse(word.Substring(equals + 1));
            }
            Assert.That(counters, Is.Not.Empty, "olvadi-sim printed no counters: " + errors);
            return counters;
        }

        public void Dispose()
        {
            Stop();
            process.Dispose();
        }
    }

    // A UDP socket on 127.0.0.2 that a Device can be opened to: it answers
    // nothing, and a test can read what was sent to it.
    internal sealed class ScriptedPeer : IDisposable
    {
        private readonly UdpClient socket;

        public ScriptedPeer()
        {
            socket = new UdpClient(new IPEndPoint(IPAddress.Parse(Simulator.Address), 0));
            Port = (ushort)((IPEndPoint)socket.Client.LocalEndPoint).Port;
        }

        public ushort Port { get; }

        public Device Open(uint timeoutMs)
        {
            return Device.Open(Simulator.Address, Port, timeoutMs);
        }

        // The next datagram, or null when none comes within the time given.
        public byte[] Receive(int timeoutMs)
        {
            socket.Client.ReceiveTimeout = timeoutMs;
            var from = new IPEndPoint(IPAddress.Any, 0);
            try
            {
                return socket.Receive(ref from);
            }
            catch (SocketException e) when (e.SocketErrorCode == SocketError.TimedOut ||
                                            e.SocketErrorCode == SocketError.WouldBlock)
            {
                return null;
            }
        }

        public void Dispose()
        {
            socket.Close();
        }
    }
}
