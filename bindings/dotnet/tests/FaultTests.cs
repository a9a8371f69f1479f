using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Linq;
using Xunit;

namespace Olvadi.Tests
{
    // Failures the library reports reach the caller as OlvadiException with
    // the library's code.
    public class FaultTests
    {
        // Each call awaits a reply.
        private static readonly Dictionary<string, Action<Device>> Exchanges = new Dictionary<string, Action<Device>>
        {
            { "ReadTimestamp", d => d.ReadTimestamp() },
            { "Read", d => d.Read(new[] { new Item(0x10, 2), new Item(0x20, 8) }) },
            { "ReadNumber", d => d.ReadNumber(0x10, 2) },
            { "ReadBytes", d => d.ReadBytes(0x20, 8) },
            { "Write", d => d.Write(new[] { new Item(0x10, 2, 7) }) },
        };

        public static IEnumerable<object[]> ExchangeNames
        {
            get { return Exchanges.Keys.Select(name => new object[] { name }); }
        }

        [Theory]
        [MemberData(nameof(ExchangeNames))]
        public void NoReplyIsATimeout(string exchange)
        {
            const uint timeoutMs = 150;
            using (var peer = new ScriptedPeer())
            using (Device device = peer.Open(timeoutMs))
            {
                var clock = Stopwatch.StartNew();
                var e = Assert.Throws<OlvadiException>(() => Exchanges[exchange](device));
                clock.Stop();
                Assert.Equal(16, e.Code);
                Assert.True(e.IsTimeout);
                Assert.Equal("no reply from the device within the timeout (16)", e.Message);
                Assert.InRange(clock.ElapsedMilliseconds, timeoutMs - 10, timeoutMs + 2000);
                Assert.True(peer.Receive(1000) != null, "the request went out");
            }
        }

        [Fact]
        public void AnUnacknowledgedWriteNeedsNoReply()
        {
            using (var peer = new ScriptedPeer())
            using (Device device = peer.Open(100))
            {
                device.Write(new[] { new Item(0x10, 2, 7) }, false);
                byte[] frame = peer.Receive(1000);
                Expect.Equal(1, frame[7], "marked as wanting no reply");
            }
        }

        [Fact]
        public void AFailedReadLeavesTheItemsAsTheyWere()
        {
            byte[] bytes = { 1, 2, 3, 4, 5, 6, 7, 8 };
            var items = new[] { new Item(0x10, 2, 0x1234), new Item(0x20, bytes) };
            using (var peer = new ScriptedPeer())
            using (Device device = peer.Open(100))
                Assert.Throws<OlvadiException>(() => device.Read(items));
            Assert.Equal(0x1234u, items[0].Number);
            Assert.Same(bytes, items[1].Bytes);
            Assert.Equal(new byte[] { 1, 2, 3, 4, 5, 6, 7, 8 }, bytes);
        }

        [Theory]
        [MemberData(nameof(ExchangeNames))]
        public void AWrongSequenceByteIs11(string exchange)
        {
            using (Simulator simulator = Simulator.WithSampleValues("--wrong-sequence", "1"))
            using (Device device = simulator.Open())
            {
                var e = Assert.Throws<OlvadiException>(() => Exchanges[exchange](device));
                Assert.Equal(11, e.Code);
                Assert.False(e.IsTimeout);
                Assert.Equal("reply carries another sequence number (11)", e.Message);
                Assert.Equal(1, simulator.Stop()["fault_wrong_sequence"]);
            }
        }

        [Theory]
        [MemberData(nameof(ExchangeNames))]
        public void GarbageIs8(string exchange)
        {
            using (Simulator simulator = Simulator.WithSampleValues("--garbage", "1"))
            using (Device device = simulator.Open())
            {
                var e = Assert.Throws<OlvadiException>(() => Exchanges[exchange](device));
                Assert.Equal(8, e.Code);
                Assert.Equal("malformed reply frame (8)", e.Message);
                Assert.Equal(1, simulator.Stop()["fault_garbage"]);
            }
        }

        [Fact]
        public void ASecondDeviceOnTheSamePortIs15()
        {
            using (Simulator simulator = Simulator.WithSampleValues())
            using (Device device = simulator.Open())
            {
                var e = Assert.Throws<OlvadiException>(() => simulator.Open());
                Assert.Equal(15, e.Code);
                Assert.StartsWith("the local address and port could not be bound (15): the local port ", e.Message);
                Expect.Equal(1234u, device.ReadNumber(0x10, 2), "the first one still works");
            }
        }
    }
}
