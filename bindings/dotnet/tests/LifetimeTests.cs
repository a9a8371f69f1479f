using System;
using System.Collections.Generic;
using System.Linq;
using System.Threading;
using Xunit;

namespace Olvadi.Tests
{
    public class LifetimeTests
    {
        private static readonly Dictionary<string, Action<Device>> Calls = new Dictionary<string, Action<Device>>
        {
            { "ReadTimestamp", d => d.ReadTimestamp() },
            { "Read", d => d.Read(new[] { new Item(0x10, 2) }) },
            { "Read null", d => d.Read(null) },
            { "ReadNumber", d => d.ReadNumber(0x10) },
            { "ReadNumber length 5", d => d.ReadNumber(0x10, 5) },
            { "ReadBytes", d => d.ReadBytes(0x20, 8) },
            { "Write", d => d.Write(new[] { new Item(0x10, 2, 1) }) },
            { "Write without acknowledgement", d => d.Write(new[] { new Item(0x10, 2, 1) }, false) },
        };

        public static IEnumerable<object[]> CallNames
        {
            get { return Calls.Keys.Select(name => new object[] { name }); }
        }

        [Theory]
        [MemberData(nameof(CallNames))]
        public void EveryCallAfterDisposeThrowsObjectDisposed(string call)
        {
            using (var peer = new ScriptedPeer())
            {
                Device device = peer.Open(100);
                device.Dispose();
                var e = Assert.Throws<ObjectDisposedException>(() => Calls[call](device));
                Assert.Equal("Device", e.ObjectName);
                Assert.True(peer.Receive(50) == null, "nothing was sent");
            }
        }

        [Fact]
        public void DisposeTwiceAndThePortIsFreeAgain()
        {
            using (Simulator simulator = Simulator.WithSampleValues())
            {
                Device device = simulator.Open();
                Assert.Equal(1234u, device.ReadNumber(0x10, 2));
                device.Dispose();
                device.Dispose();
                using (Device again = simulator.Open())
                    Assert.Equal(1234u, again.ReadNumber(0x10, 2));
                device.Dispose();
            }
        }

        // Opens a Device and a second one to the same port (which cannot
        // bind), then lets the first go without disposing it. On its own
        // thread, so that no stack slot keeps it reachable afterwards.
        private static void OpenAndForget(ushort port)
        {
            var thread = new Thread(() =>
            {
                Device forgotten = Device.Open(Simulator.Address, port, 100);
                Assert.Equal(15, Assert.Throws<OlvadiException>(() => Device.Open(Simulator.Address, port, 100)).Code);
                GC.KeepAlive(forgotten);
            });
            thread.Start();
            thread.Join();
        }

        [Fact]
        public void TheFinalizerReleasesAForgottenDevice()
        {
            using (var peer = new ScriptedPeer())
            {
                peer.Open(100).Dispose();
                OpenAndForget(peer.Port);
                GC.Collect();
                GC.WaitForPendingFinalizers();
                GC.Collect();
                using (Device device = peer.Open(100))
                    device.Write(new[] { new Item(1, 1, 1) }, false);
            }
        }

        [Fact]
        public void DisposeDuringACallWaitsForIt()
        {
            using (var peer = new ScriptedPeer())
            {
                Device device = peer.Open(400);
                OlvadiException failure = null;
                var reader = new Thread(() =>
                {
                    try
                    {
                        device.ReadTimestamp();
                    }
                    catch (OlvadiException e)
                    {
                        failure = e;
                    }
                });
                reader.Start();
                Assert.True(peer.Receive(2000) != null, "the request went out");
                device.Dispose();
                Assert.Throws<ObjectDisposedException>(() => device.ReadTimestamp());
                reader.Join();
                Assert.NotNull(failure);
                Expect.Equal(16, failure.Code, "the call under way ran to its timeout");
                using (Device again = peer.Open(100))
                    again.Write(new[] { new Item(1, 1, 1) }, false);
            }
        }
    }
}
