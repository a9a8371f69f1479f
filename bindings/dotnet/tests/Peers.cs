using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Net;
using System.Net.Sockets;
using System.Runtime.InteropServices;
using Xunit;

namespace Olvadi.Tests
{
    // Where the tests find the tree and the simulator: scripts/test-dotnet
    // sets OLVADI_SIM; the tree is the directory above the test assembly that
    // holds include/olvadi.h.
    internal static class Paths
    {
        private static string Setting(string name, string fallback)
        {
            string value = Environment.GetEnvironmentVariable(name);
            return string.IsNullOrEmpty(value) ? fallback : value;
        }

        public static string Source
        {
            get
            {
                string directory = Path.GetDirectoryName(typeof(Paths).Assembly.Location);
                while (directory != null && !File.Exists(Path.Combine(directory, "include", "olvadi.h")))
                    directory = Path.GetDirectoryName(directory);
                return directory ?? throw new InvalidOperationException("no include/olvadi.h above the tests");
            }
        }

        public static string Simulator
        {
            get { return Setting("OLVADI_SIM", Path.Combine(Source, "build", "default", "tools", "sim", "olvadi-sim")); }
        }

        public static string SampleValues
        {
            get { return Path.Combine(Source, "tools", "sim", "sample-values.txt"); }
        }
    }

    // The library binds the device's port number on 127.0.0.1, which
    // something else on the machine may hold although the port is free on
    // 127.0.0.2. So the first Device opened to a peer moves the peer to
    // another port when it gets bind error 15; later opens are plain, for
    // the tests that want to see 15.
    internal static class PortPairs
    {
        public const int Attempts = 20;

        public static bool IsBindError(OlvadiException e)
        {
            return e.Code == 15;
        }
    }

    // A device could not have the port asked for on its address.
    internal sealed class PortTakenException : Exception
    {
        public PortTakenException(string message) : base(message)
        {
        }
    }

    // A test device that OnePort.Start can put on a port of its choosing.
    internal interface IOnePortDevice : IDisposable
    {
        ushort Port { get; }
    }

    // Many devices on one port number, as a plant's identical devices are,
    // each on an address of its own: the system chooses the port for the
    // first, the others are bound to it. If one of them cannot have it
    // (start throws PortTakenException), or the library cannot bind it for
    // the first (something else holds it on 127.0.0.1), every device of the
    // set is disposed of and the set tried again on a new port.
    internal static class OnePort
    {
        // Opening a Device sends nothing.
        public static bool LibraryRefuses(string address, ushort port)
        {
            try
            {
                using (Device.Open(address, port, 100))
                    return false;
            }
            catch (OlvadiException e) when (PortPairs.IsBindError(e))
            {
                return true;
            }
        }

        public static List<T> Start<T>(IReadOnlyList<string> addresses, Func<string, ushort, T> start)
            where T : IOnePortDevice
        {
            for (int attempt = 0; attempt < PortPairs.Attempts; ++attempt)
            {
                var devices = new List<T>();
                try
                {
                    devices.Add(start(addresses[0], 0));
                    ushort port = devices[0].Port;
                    if (LibraryRefuses(addresses[0], port))
                        throw new PortTakenException("the library's side of port " + port);
                    for (int i = 1; i < addresses.Count; ++i)
                        devices.Add(start(addresses[i], port));
                    return devices;
                }
                catch (PortTakenException)
                {
                    devices.ForEach(d => d.Dispose());
                }
                catch
                {
                    devices.ForEach(d => d.Dispose());
                    throw;
                }
            }
            throw new InvalidOperationException("no port free for " + addresses.Count + " devices from " + addresses[0]);
        }

        // "prefix1", "prefix2", ...: count addresses from prefix + first on.
        public static List<string> Addresses(string prefix, int first, int count)
        {
            var list = new List<string>();
            for (int i = 0; i < count; ++i)
                list.Add(prefix + (first + i));
            return list;
        }
    }

    // The simulator program, by default on 127.0.0.2 at a port the system
    // picks, stopped with SIGTERM (by its pid) so that it prints its counters.
    internal sealed class Simulator : IOnePortDevice
    {
        public const string Address = "127.0.0.2";

        private const int SIGTERM = 15;

        // Process.Kill would send SIGKILL, after which no counters are printed.
        [DllImport("libc", SetLastError = true)]
        private static extern int kill(int pid, int signal);

        private readonly string[] options;
        private readonly ushort askedPort;
        private Process process;
        private bool opened;
        private Dictionary<string, long> counters;

        private Simulator(string address, ushort port, string[] options)
        {
            DeviceAddress = address;
            askedPort = port;
            this.options = options;
            Launch();
        }

        // Where the simulator listens.
        public string DeviceAddress { get; }

        public ushort Port { get; private set; }

        public static Simulator Start(params string[] options)
        {
            return new Simulator(Address, 0, options);
        }

        public static Simulator WithSampleValues(params string[] options)
        {
            var all = new List<string> { "--values", Paths.SampleValues };
            all.AddRange(options);
            return Start(all.ToArray());
        }

        // At address:port (0: of the system's choosing), or PortTakenException;
        // never moved (see OnePort).
        public static Simulator At(string address, ushort port, params string[] options)
        {
            Simulator simulator;
            try
            {
                simulator = new Simulator(address, port, options);
            }
            catch (InvalidOperationException e)
            {
                throw new PortTakenException(e.Message);
            }
            simulator.opened = true;
            return simulator;
        }

        private void Launch()
        {
            var arguments = new List<string> { "--address", DeviceAddress, "--port", askedPort.ToString() };
            arguments.AddRange(options);
            var start = new ProcessStartInfo(Paths.Simulator, string.Join(" ", arguments))
            {
                UseShellExecute = false,
                RedirectStandardOutput = true,
                RedirectStandardError = true,
            };
            process = Process.Start(start);
            string line = process.StandardOutput.ReadLine();
            string prefix = "listening on " + DeviceAddress + ":";
            if (line == null || !line.StartsWith(prefix, StringComparison.Ordinal))
            {
                process.WaitForExit();
                string errors = process.StandardError.ReadToEnd();
                process.Dispose();
                throw new InvalidOperationException("olvadi-sim did not start: " + line + " " + errors);
            }
            Port = ushort.Parse(line.Substring(prefix.Length));
        }

        // The first call restarts the simulator on another port while the
        // library's end of the pair is taken (see PortPairs).
        public Device Open(uint timeoutMs = 2000)
        {
            for (int attempt = 1; ; ++attempt)
            {
                try
                {
                    Device device = Device.Open(DeviceAddress, Port, timeoutMs);
                    opened = true;
                    return device;
                }
                catch (OlvadiException e) when (!opened && PortPairs.IsBindError(e) && attempt < PortPairs.Attempts)
                {
                    Stop();
                    process.Dispose();
                    counters = null;
                    Launch();
                }
            }
        }

        // Stops the simulator and returns its counters (name to count).
        public Dictionary<string, long> Stop()
        {
            if (counters != null)
                return counters;
            Expect.Equal(0, kill(process.Id, SIGTERM), "kill(SIGTERM) of olvadi-sim");
            string errors = process.StandardError.ReadToEnd();
            process.WaitForExit();
            counters = new Dictionary<string, long>();
            foreach (string word in errors.Split(' ', '\n'))
            {
                int equals = word.IndexOf('=');
                if (equals > 0)
                    counters[word.Substring(0, equals)] = long.Parse(word.Substring(equals + 1));
            }
            Assert.True(counters.Count > 0, "olvadi-sim printed no counters: " + errors);
            return counters;
        }

        public void Dispose()
        {
            Stop();
            process.Dispose();
        }
    }

    // A UDP socket (by default on 127.0.0.2) that a Device can be opened
    // to: it answers nothing unless told to, and a test can read what was
    // sent to it.
    internal sealed class ScriptedPeer : IOnePortDevice
    {
        private UdpClient socket;
        private IPEndPoint sender;
        private bool opened;

        public ScriptedPeer()
        {
            Bind();
        }

        // At address:port (0: of the system's choosing), or PortTakenException;
        // never moved (see OnePort).
        public ScriptedPeer(string address, ushort port)
        {
            try
            {
                socket = new UdpClient(new IPEndPoint(IPAddress.Parse(address), port));
            }
            catch (SocketException e)
            {
                throw new PortTakenException(address + ":" + port + ": " + e.Message);
            }
            Address = address;
            Port = (ushort)((IPEndPoint)socket.Client.LocalEndPoint).Port;
            opened = true;
        }

        public string Address { get; private set; } = Simulator.Address;

        public ushort Port { get; private set; }

        public Socket Socket
        {
            get { return socket.Client; }
        }

        private void Bind()
        {
            socket = new UdpClient(new IPEndPoint(IPAddress.Parse(Simulator.Address), 0));
            Port = (ushort)((IPEndPoint)socket.Client.LocalEndPoint).Port;
        }

        // The first call moves the peer to another port while the library's
        // end of the pair is taken (see PortPairs).
        public Device Open(uint timeoutMs)
        {
            for (int attempt = 1; ; ++attempt)
            {
                try
                {
                    Device device = Device.Open(Address, Port, timeoutMs);
                    opened = true;
                    return device;
                }
                catch (OlvadiException e) when (!opened && PortPairs.IsBindError(e) && attempt < PortPairs.Attempts)
                {
                    socket.Close();
                    Bind();
                }
            }
        }

        // The next datagram, or null when none comes within the time given.
        public byte[] Receive(int timeoutMs)
        {
            socket.Client.ReceiveTimeout = timeoutMs;
            var from = new IPEndPoint(IPAddress.Any, 0);
            try
            {
                byte[] datagram = socket.Receive(ref from);
                sender = from;
                return datagram;
            }
            catch (SocketException e) when (e.SocketErrorCode == SocketError.TimedOut ||
                                            e.SocketErrorCode == SocketError.WouldBlock)
            {
                return null;
            }
        }

        // Answers the request received last as a device would: same command
        // and sequence byte, the reply flag set, the payload given.
        public void Reply(byte[] request, params byte[] payload)
        {
            int length = 10 + payload.Length;
            var reply = new byte[length];
            reply[0] = 0xF0;
            reply[1] = 0x5A;
            reply[2] = (byte)(length >> 8);
            reply[3] = (byte)length;
            reply[4] = request[4];
            reply[5] = (byte)(request[5] | 0x40);
            reply[6] = request[6];
            Array.Copy(payload, 0, reply, 8, payload.Length);
            reply[length - 2] = 0xA5;
            reply[length - 1] = 0x0F;
            socket.Send(reply, length, sender);
        }

        public void Dispose()
        {
            socket.Close();
        }
    }
}
